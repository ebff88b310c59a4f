#include "runtime/logwriter/logwriter.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test_util/fake_clock_env.h"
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
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

void SetMtime(const fs::path& p, system_clock::time_point t) {
  std::error_code ec;
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t), ec);
  ASSERT_FALSE(ec) << p << ": " << ec.message();
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

size_t CountOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// A console that blocks every print until opened, as a paused terminal does,
// and keeps what it printed. Shared with the writer's console thread, which
// may outlive the writer.
struct StuckConsole {
  void Print(std::string_view text) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
    printed.emplace_back(text);
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered > 0; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::vector<std::string> Printed() {
    std::lock_guard lock(mu);
    return printed;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::vector<std::string> printed;
};

// A log directory that does not exist yet and a clock the test sets; the
// flush period is long, so only Close, Flush or an explicit short period
// flushes.
class LogWriterTest : public testing::Test {
 protected:
  std::shared_ptr<LogWriter> Make(
      std::string app = "App 9",
      std::chrono::milliseconds period = std::chrono::hours(1)) {
    return NewLogWriter(dir, "log", false, std::move(app), Opts(period));
  }
  // Echo on, into console.
  std::shared_ptr<LogWriter> MakeEchoing(
      std::function<void(std::string_view)> console, size_t queue_bytes,
      std::chrono::milliseconds period = std::chrono::hours(1)) {
    LogWriterOptions o = Opts(period);
    o.console = std::move(console);
    o.consoleQueueBytes = queue_bytes;
    return NewLogWriter(dir, "log", true, "", o);
  }
  LogWriterTest() { clock_.SetNow(Local(2030, 1, 2, 12, 0, 0)); }

  // CR LF files, as on Windows: most cases below check the conversion.
  LogWriterOptions Opts(std::chrono::milliseconds period) {
    LogWriterOptions o;
    o.crlf = true;
    o.flushPeriod = period;
    o.env = &clock_;
    return o;
  }
  // Waits (up to a generous bound) until the day's file holds n "line "s.
  std::string WaitForLines(size_t n) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = ReadAll(DayFile("2030_01_02"));
      if (CountOf(text, "line ") >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
  fs::path DayFile(const char* date) const {
    return dir / ("log_" + std::string(date) + "_log.txt");
  }

  test_util::TempDir tmp{"logs"};
  fs::path root = tmp.path(), dir = root / "logs";
  test_util::FakeClockEnv clock_;
};

TEST_F(LogWriterTest, LoggerLineReachesTheDaysFileWithCrLf) {
  auto w = Make("App 9", std::chrono::milliseconds(5));
  SetOutput(w);
  Log("uhfjuf", "port", 5932);
  SetOutput(nullptr);

  // The timer flushes without a Close.
  std::string text;
  for (int i = 0; i < 500 && text.find("5932") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadAll(DayFile("2030_01_02"));
  }
  EXPECT_TRUE(std::regex_match(
      text, std::regex("App 9 Log\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                       "uhfjuf port 5932\r\n")))
      << text;
}

#ifndef _WIN32
// (Windows files take the access rules of their directory.)
TEST_F(LogWriterTest, NewFileIsReadableByOwnerAndGroupOnly) {
  auto w = Make();
  w->Write("x\n");
  ASSERT_FALSE(w->Close());
  struct stat st;
  ASSERT_EQ(stat(DayFile("2030_01_02").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
  EXPECT_EQ(st.st_mode & 0137, 0u) << "no execute bits, nothing for others";
}
#endif  // _WIN32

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

// Where the system's tools read bare line feeds (less, grep), the file and
// the console keep the text as written, the title line too; by default a
// line reaches the file within a second.
TEST_F(LogWriterTest, LineFeedFilesKeepTheTextAsWritten) {
  LogWriterOptions o = Opts(std::chrono::hours(1));
  o.crlf = false;
  auto w = NewLogWriter(dir, "log", false, "App 9", o);
  ASSERT_EQ(w->Write("plain\ntwo\nlines\n").first, 16u);
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(ReadAll(DayFile("2030_01_02")), "App 9 Log\nplain\ntwo\nlines\n");

  const LogWriterOptions defaults;
  EXPECT_EQ(defaults.crlf, platform::kTextLineEnd == "\r\n");
  EXPECT_LE(defaults.flushPeriod, std::chrono::seconds(1));
}

TEST_F(LogWriterTest, EmptyWriteAddsNothing) {
  auto w = Make();
  auto [n, err] = w->Write("");
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
  ASSERT_FALSE(w->Close());
  EXPECT_FALSE(fs::exists(DayFile("2030_01_02")));
}

TEST_F(LogWriterTest, FirstFlushAfterMidnightUsesTheNewDay) {
  clock_.SetNow(Local(2030, 1, 2, 23, 59, 59));
  auto w = Make();
  w->Write("before midnight\n");
  clock_.SetNow(Local(2030, 1, 3, 0, 0, 1));
  ASSERT_FALSE(w->Close());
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
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  errs::Error err = w->Close();
  for (auto& t : writers) t.join();
  EXPECT_FALSE(err);
  // Every accepted line is in the file.
  std::string text = ReadAll(DayFile("2030_01_02"));
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), accepted.load());
}

TEST_F(LogWriterTest, FlushWritesPendingTextAndTheWriterStaysOpen) {
  auto w = Make();
  w->Write("first\n");
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(ReadAll(DayFile("2030_01_02")), "App 9 Log\r\nfirst\r\n");
  w->Write("second\n");
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(ReadAll(DayFile("2030_01_02")), "App 9 Log\r\nfirst\r\nsecond\r\n");
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(w->Flush().text(), "Log writer is closed");
}

// What the program does just before it ends: the process logger's lines
// are on disk once FlushOutput returns, with no flush period elapsed.
TEST_F(LogWriterTest, FlushOutputStoresTheProcessLoggersLastLines) {
  auto w = Make();
  SetOutput(w);
  Log("qqq", "last words");
  FlushOutput();
  SetOutput(nullptr);
  EXPECT_NE(ReadAll(DayFile("2030_01_02")).find("qqq last words\r\n"),
            std::string::npos);
}

// Lines logged while flushes run land in a later flush, each once, in order.
TEST_F(LogWriterTest, LinesArrivingDuringFlushesAreAllKeptInOrder) {
  auto w = Make("", std::chrono::milliseconds(1));
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) w->Write("line " + std::to_string(i) + "\n");
  });
  for (int i = 0; i < 50; ++i) w->Flush();
  writer.join();
  ASSERT_FALSE(w->Close());
  std::string want;
  for (int i = 0; i < 3000; ++i) want += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(ReadAll(DayFile("2030_01_02")), want);
}

// The fault seen in the field: echo and file shared one thread, and steady
// logging kept it printing, so the file got nothing more. A console slower
// than the loggers must not hold up the file.
TEST_F(LogWriterTest, SlowConsoleDoesNotStarveTheFile) {
  auto w = MakeEchoing(
      [](std::string_view) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      },
      1 << 20, std::chrono::milliseconds(5));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      w->Write("line " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // While the loggers keep going, the timer still flushes.
  std::string text = WaitForLines(100);
  stop = true;
  writer.join();
  EXPECT_GE(CountOf(text, "line "), 100u);
}

TEST_F(LogWriterTest, BlockedConsoleDropsEchoNeverFileLines) {
  auto console = std::make_shared<StuckConsole>();
  constexpr size_t kQueue = 1000, kLines = 500;
  auto w =
      MakeEchoing([console](std::string_view t) { console->Print(t); }, kQueue);
  w->Write("line 0\n");
  console->WaitEntered();  // the console thread is stuck on line 0
  for (size_t i = 1; i < kLines; ++i) {
    auto [n, err] = w->Write("line " + std::to_string(i) + "\n");
    ASSERT_FALSE(err);
  }
  // The file gets every line while the console is still blocked.
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(CountOf(ReadAll(DayFile("2030_01_02")), "line "), kLines);
  const uint64_t dropped = w->ConsoleDropped();
  EXPECT_GT(dropped, 0u);

  // Once the console moves again it shows what was queued (no more than
  // the queue's bound) and then says how many lines it dropped.
  console->Open();
  ASSERT_FALSE(w->Close());
  w.reset();
  std::vector<std::string> printed = console->Printed();
  ASSERT_GE(printed.size(), 2u);
  size_t queued_bytes = 0;
  for (size_t i = 1; i + 1 < printed.size(); ++i) {
    queued_bytes += printed[i].size();
  }
  EXPECT_LE(queued_bytes, kQueue);
  EXPECT_EQ(printed.size() - 2 + dropped, kLines - 1);
  EXPECT_EQ(printed.back().rfind(std::to_string(dropped) + " log lines", 0), 0u)
      << printed.back();
  EXPECT_NE(printed.back().find("the log file has them"), std::string::npos);
}

TEST_F(LogWriterTest, WriterEndsEvenIfTheConsoleNeverMovesAgain) {
  auto console = std::make_shared<StuckConsole>();
  auto w = MakeEchoing([console](std::string_view t) { console->Print(t); },
                       1 << 10);
  w->Write("line 0\n");
  console->WaitEntered();
  w->Write("line 1\n");
  w.reset();  // returns although the console thread is still blocked
  EXPECT_EQ(CountOf(ReadAll(DayFile("2030_01_02")), "line "), 2u);
  console->Open();  // lets the left-over console thread finish
}

#ifndef _WIN32
// Standard output as a pipe nobody reads (a stalled pipe, a terminal
// paused with Ctrl+S): the default console blocks, the file does not.
// (POSIX pipes; the console thread is the same on every platform.)
TEST_F(LogWriterTest, StalledStandardOutputDoesNotStopTheFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  const int saved = dup(1);
  ASSERT_EQ(dup2(fds[1], 1), 1);
  constexpr int kLines = 3000;  // far more than the pipe holds
  {
    LogWriterOptions o = Opts(std::chrono::milliseconds(5));
    auto w = NewLogWriter(dir, "log", true, "", o);
    const std::string pad(100, '.');
    for (int i = 0; i < kLines; ++i) {
      w->Write("line " + std::to_string(i) + pad + "\n");
    }
    std::string text = WaitForLines(kLines);

    // Unstall the pipe so the console thread can finish, then restore.
    std::thread drain([fd = fds[0]] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
    w.reset();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    drain.join();
    close(fds[0]);
    EXPECT_EQ(CountOf(text, "line "), static_cast<size_t>(kLines));
  }
}
#endif  // _WIN32

TEST_F(LogWriterTest, EchoAndFailureGoToStandardOutput) {
  WriteAll(root / "blocked", "");  // a file where the directory should be
  LogWriterOptions o;
  o.flushPeriod = std::chrono::hours(1);
  testing::internal::CaptureStdout();
  {
    auto w = NewLogWriter(root / "blocked", "log", true, "App", o);
    w->Write("shown\n");
    w->Close();
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("shown" + std::string(platform::kTextLineEnd)),
            std::string::npos)
      << out;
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
  SetMtime(dir / "log_a_log.txt", clock_.Now() + std::chrono::hours(24));
  for (const char* n : {"log_c_log.txt", "log_b_log.txt"}) {
    WriteAll(dir / n, "x");
    SetMtime(dir / n, base);
  }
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

// An Env whose local time is a fixed day and whose appends fail on demand.
class DayAndFailingEnv : public platform::EnvWrapper {
 public:
  explicit DayAndFailingEnv(platform::Env* target) : EnvWrapper(target) {}
  std::tm LocalTime(std::time_t) override {
    std::tm tm{};
    tm.tm_year = 1999 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    return tm;
  }
  errs::Error AppendFile(const fs::path& path, std::string_view data,
                         unsigned mode) override {
    if (fail) return errs::Error("disk full");
    return EnvWrapper::AppendFile(path, data, mode);
  }
  std::atomic<bool> fail{false};
};

// Every file operation and the day of the file go through the Env of the
// options; a failed flush reports its error and loses its text, and the
// next one creates the file afresh.
TEST_F(LogWriterTest, FilesAndTheDayComeFromTheEnv) {
  DayAndFailingEnv env(&clock_);
  LogWriterOptions o = Opts(std::chrono::hours(1));
  o.env = &env;
  auto w = NewLogWriter(dir, "log", false, "App 9", o);
  env.fail = true;
  w->Write("lost\n");
  EXPECT_EQ(w->Flush().text(), "disk full");
  env.fail = false;
  w->Write("kept\n");
  EXPECT_FALSE(w->Flush());
  EXPECT_EQ(ReadAll(dir / "log_1999_12_31_log.txt"), "App 9 Log\r\nkept\r\n");
  EXPECT_EQ(Names(dir), std::set<std::string>{"log_1999_12_31_log.txt"});
  ASSERT_FALSE(w->Close());
}

}  // namespace
}  // namespace logwriter
