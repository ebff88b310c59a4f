/*
 * Tests of the log writer, each run against a log directory under a temporary folder and a clock
 * the test sets. They cover how a chunk is stored, the heading line that only a new file gets, the
 * day chosen at flush time, the closed state, writers racing Close, echo and failure output, and
 * the pruning of older day files. Make gives every writer a one-hour flush period unless a test
 * passes a shorter one, so Close is what puts text in the file.
 */
#include "cloud/logwriter/logwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test_util/temp_dir.h"

namespace logwriter {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A local wall-clock time.
system_clock::time_point Local(int y, int mon, int d, int h, int min, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // A tm_isdst of -1 lets mktime work out whether daylight saving applies, so the wall-clock
  // fields map to the right instant in either season.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

void SetMtime(const fs::path& p, system_clock::time_point t) {
  timespec ts[2];
  // Access and modification times are both set to the same whole second; a flags value of 0 makes
  // utimensat follow a symbolic link.
  ts[0].tv_sec = ts[1].tv_sec = system_clock::to_time_t(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// A log directory that does not exist yet and a clock the test sets; the
// flush period is long, so only Close or an explicit short period flushes.
class LogWriterTest : public testing::Test {
 protected:
  std::shared_ptr<LogWriter> Make(
      std::string app = "App 9",
      std::chrono::milliseconds period = std::chrono::hours(1)) {
    LogWriterOptions o;
    o.flush_period = period;
    // The clock reads now on every call, so a test that assigns now between Write and Close
    // changes the day that the flush picks.
    o.clock = [this] { return now.load(); };
    return NewLogWriter(dir, "log", false, std::move(app), o);
  }
  fs::path DayFile(const char* date) const {
    return dir / ("log_" + std::string(date) + "_log.txt");
  }

  test_util::TempDir tmp{"logs"};
  fs::path root = tmp.path(), dir = root / "logs";
  // Atomic because the writer's flush timer may read the clock on its own thread while the test
  // thread assigns it.
  std::atomic<system_clock::time_point> now{Local(2030, 1, 2, 12, 0, 0)};
};

TEST_F(LogWriterTest, LoggerLineReachesTheDaysFileWithCrLf) {
  auto w = Make("App 9", std::chrono::milliseconds(5));
  SetOutput(w);
  Log("uhfjuf", "port", 5932);
  SetOutput(nullptr);

  // The timer flushes without a Close.
  std::string text;
  // Polls at most 500 times with 10 ms sleeps, about 5 s in all, because the 5 ms flush timer runs
  // on its own thread and its timing is not fixed.
  for (int i = 0; i < 500 && text.find("5932") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadAll(DayFile("2030_01_02"));
  }
  // Expects the heading "App 9 Log", then a date and time stamp followed by the three logged
  // values joined by spaces, with each line ending in CR LF.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("App 9 Log\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                       "uhfjuf port 5932\r\n")))
      << text;
  struct stat st;
  ASSERT_EQ(stat(DayFile("2030_01_02").c_str(), &st), 0);
  // Checks that all three owner bits (read, write, execute) are set on the day file.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(LogWriterTest, ChunksAreStoredInOrderWithLineFeedConversion) {
  auto w = Make("");
  struct Case {
    std::string in, stored;
  };
  const Case cases[] = {
      {"plain\n", "plain\r\n"},
      {"two\nlines\n", "two\r\nlines\r\n"},
      {"MSH|a\rPID|b\n", "MSH|a\rPID|b\n"},  // any CR: untouched
      {"done\r\n", "done\r\n"},
      {"no end", "no end"},
  };
  std::string want;
  for (const Case& c : cases) {
    auto [n, err] = w->Write(c.in);
    EXPECT_EQ(n, c.in.size());
    EXPECT_FALSE(err);
    want += c.stored;
  }
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(ReadAll(DayFile("2030_01_02")), want);  // no first line when empty
}

TEST_F(LogWriterTest, EmptyWriteAddsNothing) {
  auto w = Make();
  auto [n, err] = w->Write("");
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
  ASSERT_FALSE(w->Close());
  // Nothing was pending when Close ran, so no day file was made, not even for the heading.
  EXPECT_FALSE(fs::exists(DayFile("2030_01_02")));
}

TEST_F(LogWriterTest, FirstFlushAfterMidnightUsesTheNewDay) {
  now = Local(2030, 1, 2, 23, 59, 59);
  auto w = Make();
  w->Write("before midnight\n");
  now = Local(2030, 1, 3, 0, 0, 1);
  ASSERT_FALSE(w->Close());
  // The line was written at 23:59:59 but flushed after midnight, so it goes into the 2030_01_03
  // file and the 2030_01_02 file never appears.
  EXPECT_FALSE(fs::exists(DayFile("2030_01_02")));
  EXPECT_EQ(ReadAll(DayFile("2030_01_03")), "App 9 Log\r\nbefore midnight\r\n");
}

TEST_F(LogWriterTest, ExistingFileGetsNoFirstLine) {
  fs::create_directory(dir);
  WriteAll(DayFile("2030_01_02"), "earlier\r\n");
  auto w = Make();
  w->Write("later\n");
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(ReadAll(DayFile("2030_01_02")), "earlier\r\nlater\r\n");
}

TEST_F(LogWriterTest, CloseFlushesThenRefuses) {
  auto w = Make();
  w->Write("pending\n");
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(ReadAll(DayFile("2030_01_02")), "App 9 Log\r\npending\r\n");

  auto [n, err] = w->Write("late\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.text(), "Log writer is closed");
  EXPECT_EQ(w->Close().text(), "Log writer is closed");
}

TEST_F(LogWriterTest, WritesRacingCloseNeverHang) {
  auto w = Make();
  std::vector<std::thread> writers;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto [n, err] = w->Write("x\n");
        if (!err) {
          ++accepted;
        } else if (err.text() != "Log writer is closed" &&
                   err.text() != "Log File is closed.") {
          ADD_FAILURE() << err.text();
        }
      }
    });
  }
  // The 1 ms sleep lets the writer threads get going, so Close arrives while writes are still
  // coming in.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  errs::Error err = w->Close();
  for (auto& t : writers) t.join();
  EXPECT_FALSE(err);
  // Every accepted line is in the file.
  std::string text = ReadAll(DayFile("2030_01_02"));
  // Each accepted Write adds exactly one 'x', and the heading "App 9 Log" has none, so the count
  // of 'x' in the file must equal accepted.
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), accepted.load());
}

TEST_F(LogWriterTest, EchoAndFailureGoToStandardOutput) {
  WriteAll(root / "blocked", "");  // a file where the directory should be
  LogWriterOptions o;
  o.flush_period = std::chrono::hours(1);
  testing::internal::CaptureStdout();
  {
    // The true argument echoes every chunk to standard output; the file named "blocked" sits where
    // the directory should be, so opening the log fails and the failure is printed there too.
    auto w = NewLogWriter(root / "blocked", "log", true, "App", o);
    w->Write("shown\n");
    w->Close();
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("shown\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to write to log file: open "), std::string::npos)
      << out;
}

TEST_F(LogWriterTest, PruningKeepsTheNewFileAndTheFourNewest) {
  fs::create_directory(dir);
  // Seven older matching files, the names not in age order.
  const char* names[] = {"log_a_log.txt", "log_g_log.txt", "log_c_log.txt",
                         "log_f_log.txt", "log_b_log.txt", "log_e_log.txt",
                         "log_d_log.txt"};
  // Older than the real time the new day's file gets as its own mtime.
  auto base = system_clock::now() - std::chrono::hours(24 * 30);
  // Modification times run from base to base plus 6 hours, so names[0] is the oldest and names[6]
  // the newest.
  for (int i = 0; i < 7; ++i) {  // names[0] oldest ... names[6] newest
    WriteAll(dir / names[i], "x");
    SetMtime(dir / names[i], base + std::chrono::hours(i));
  }
  // Never counted nor removed.
  const char* others[] = {"other_log.txt", "log.log", "log_x.txt.bak",
                          "LOG.txt"};
  for (const char* n : others) {
    WriteAll(dir / n, "x");
    SetMtime(dir / n, base - std::chrono::hours(100));
  }

  auto w = Make();
  w->Write("new day\n");
  ASSERT_FALSE(w->Close());
  // That gives 7 old files plus the new one, 8 in all; 5 are kept, so the three oldest, names[0]
  // to names[2], are removed.
  std::set<std::string> want = {"log_2030_01_02_log.txt", names[3], names[4],
                                names[5], names[6]};
  want.insert(std::begin(others), std::end(others));
  EXPECT_EQ(Names(dir), want);
}

TEST_F(LogWriterTest, PruningNeverRemovesAFutureFileAndBreaksTiesByName) {
  fs::create_directory(dir);
  auto base = system_clock::now() - std::chrono::hours(24 * 30);
  // "log_a" is modified after the writer's "now"; "log_c" and "log_b" tie.
  WriteAll(dir / "log_a_log.txt", "x");
  // Its modification time is a day after the writer's clock, so it counts as a future file.
  SetMtime(dir / "log_a_log.txt", now.load() + std::chrono::hours(24));
  for (const char* n : {"log_c_log.txt", "log_b_log.txt"}) {
    WriteAll(dir / n, "x");
    SetMtime(dir / n, base);
  }
  // The z files are one to three hours newer than the tied pair, so the tied pair is always the
  // oldest, and a tie is broken by name.
  for (int i = 0; i < 3; ++i) {
    fs::path p = dir / ("log_z" + std::to_string(i) + "_log.txt");
    WriteAll(p, "x");
    SetMtime(p, base + std::chrono::hours(1 + i));
  }
  // Six files already: the start-up pruning removes one, the tied "log_b".
  auto w = Make();
  w->Write("x\n");
  ASSERT_FALSE(w->Close());
  // The new day's file makes six again: "log_c" goes.
  EXPECT_EQ(Names(dir),
            (std::set<std::string>{"log_2030_01_02_log.txt", "log_a_log.txt",
                                   "log_z0_log.txt", "log_z1_log.txt",
                                   "log_z2_log.txt"}));
}

}  // namespace
}  // namespace logwriter
