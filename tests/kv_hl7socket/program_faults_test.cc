// The real program under faults that once stopped it: a settings file broken
// by hand while it runs and a console pipe that goes away (built against the
// short-period program, PROGRAM), and a stop sooner than the shipped
// program's first log flush (built against it, with REAL_PROGRAM set).
// mllp_send is the sender.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kv_hl7socket/program_process.h"
#include "platform/env.h"
#include "platform/line_end.h"
#include "platform/posix/service_run_command.h"
#include "test_util/temp_dir.h"

namespace {

// How the log file ends its lines on this system.
const std::string kEnd(platform::kTextLineEnd);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv_hl7socket::Accepting;
using kv_hl7socket::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Every key the intake reads, so it never needs to save; no server to
// upload to (sign-in refuses the placeholder account).
constexpr char kGoodSettings[] =
    R"({"logAck": false, "mllpEndBytes": [28, 13], )"
    R"("mllpReplyBytes": [28, 13], "mllpStartBytes": [11], )"
    R"("skipAck": false, "user": "user name goes here"})";

class ProgramE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    gateway_port_ = kv_hl7socket::FreePort();
    fs::create_directories(data_ / ("port" + std::to_string(gateway_port_)));
    std::ofstream(data_ / "conninfo.json") << kGoodSettings;
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts "<program> debug" with standard error in a file and standard
  // output in a file, or on stdout_fd when given.
  void StartDebug(const char* program, int stdout_fd = -1) {
    const fs::path copy = root_ / "bin" / "kv_hl7socket";
    fs::copy_file(program, copy);
    pid_ =
        kv_hl7socket::SpawnDebug(copy, root_ / "out", root_ / "err", stdout_fd);
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 300 && Running() && !Accepting(gateway_port_); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(Accepting(gateway_port_)) << ReadFile(root_ / "err");
  }

  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Starts "<program> debug" without waiting for it to listen.
  void SpawnOnly(const char* program) {
    const fs::path copy = root_ / "bin" / "kv_hl7socket";
    fs::copy_file(program, copy);
    pid_ = kv_hl7socket::SpawnDebug(copy, root_ / "out", root_ / "err");
    ASSERT_GT(pid_, 0);
  }

  // Waits at most limit for the program to end by itself; its exit status,
  // or -1 when it is still running (it is then killed by TearDown).
  int WaitForExit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  // Sends a sample with mllp_send and expects an accepting ACK.
  void SendAndExpectAck() {
    auto [res, err] = platform::RunCommand(
        {"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
         std::string(KV_SAMPLES_DIR) + "/adt_a01.hl7", "-p",
         std::to_string(gateway_port_), "127.0.0.1"});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_THAT(res.out, HasSubstr("MSA|AA|"));
  }

  // Interrupts the program and returns its exit status.
  int Interrupt() {
    int status = kv_hl7socket::Interrupt(pid_);
    pid_ = -1;
    return status;
  }

  // Lines on each of the program's outputs.
  struct LineCounts {
    size_t out = 0, err = 0, log = 0;
  };
  LineCounts Count() {
    auto lines = [](const std::string& text) {
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    return {lines(ReadFile(root_ / "out")), lines(ReadFile(root_ / "err")),
            lines(LogFiles())};
  }

  // Holds n connections open without sending a byte for idle, and returns
  // the lines the program added meanwhile; the text it added is in *added.
  LineCounts AddedWhileIdle(int n, std::chrono::seconds idle,
                            std::string* added) {
    std::vector<int> conns;
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(gateway_port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      conns.push_back(fd);
    }
    // The lines of the connections' creation are logged and flushed.
    std::this_thread::sleep_for(1500ms);
    const LineCounts before = Count();
    const size_t out_at = ReadFile(root_ / "out").size();
    std::this_thread::sleep_for(idle);
    const LineCounts after = Count();
    *added = ReadFile(root_ / "out").substr(out_at);
    for (int fd : conns) close(fd);
    return {after.out - before.out, after.err - before.err,
            after.log - before.log};
  }

  // Takes the gateway's port on loopback, as another program would; the
  // listening socket.
  int HoldPort() {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(gateway_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(holder, 4), 0);
    return holder;
  }

  // Everything in the daily log files.
  std::string LogFiles() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "logs", ec)) {
      all += ReadFile(e.path());
    }
    return all;
  }

  test_util::TempDir tmp_{"kv_faults"};
  fs::path root_ = tmp_.path(), data_ = root_ / "bin" / "mllp";
  int gateway_port_ = 0;
  pid_t pid_ = -1;
};

// A fatal error ends the program with status 1 and leaves its reason in the
// day's log file (and on the console), with the lines logged before it.
constexpr char kFatalLine[] = "kqzfat Fatal error, the program ends: ";

// The settings are read before anything else, when the gateway has no log
// writer yet: the reason still reaches the day's file.
TEST_F(ProgramE2eTest, BrokenSettingsAtStartLeaveTheReasonInTheLogFile) {
  std::ofstream(data_ / "conninfo.json") << R"({"skipAck": fal)";
  SpawnOnly(PROGRAM);
  EXPECT_EQ(WaitForExit(30s), 1);
  const std::string err = ReadFile(root_ / "err");
  EXPECT_THAT(err, HasSubstr(kFatalLine));
  const std::string log = LogFiles();
  EXPECT_THAT(log, HasSubstr("Kelvora 6 HL7 Socket Version 9 Log" + kEnd));
  // The same reason on the console and in the file.
  const size_t at = err.find(kFatalLine);
  ASSERT_NE(at, std::string::npos);
  const std::string reason = err.substr(at, err.find('\n', at) - at);
  EXPECT_THAT(log, HasSubstr(reason + kEnd));
  EXPECT_THAT(reason, HasSubstr("w75lxygi4w"));  // the decoder's complaint
}

#ifndef REAL_PROGRAM

// Idle connections and the uploader's passes are routine: they add no line
// to the console or the log unless "debugLog" is true.
TEST_F(ProgramE2eTest, IdleConnectionsAddNoLineToConsoleOrLog) {
  StartDebug(PROGRAM);
  std::string added;
  const LineCounts n = AddedWhileIdle(10, 10s, &added);
  EXPECT_EQ(n.out, 0u) << added;
  EXPECT_EQ(n.err, 0u) << ReadFile(root_ / "err");
  EXPECT_EQ(n.log, 0u) << LogFiles();
  EXPECT_TRUE(Running());
}

TEST_F(ProgramE2eTest, DebugLogSettingShowsTheRoutineLines) {
  std::ofstream(data_ / "conninfo.json")
      << std::string(kGoodSettings, sizeof kGoodSettings - 2)  // no "}"
      << R"(, "debugLog": true})";
  StartDebug(PROGRAM);
  std::string added;
  const LineCounts n = AddedWhileIdle(2, 3s, &added);
  EXPECT_GT(n.out, 0u);
  EXPECT_EQ(n.err, 0u) << ReadFile(root_ / "err");
  // Each with its tag in front, as every other line.
  EXPECT_THAT(added, HasSubstr("dbgidl debug: >Pool.InactivityC"));
  EXPECT_THAT(added, HasSubstr("dbgidl debug: <Pool.InactivityC"));
  EXPECT_THAT(added, HasSubstr("dbgpas debug: checking files"));
  EXPECT_THAT(LogFiles(), HasSubstr("debug: checking files" + kEnd));
}

// A typo saved into conninfo.json while the gateway runs: it keeps the
// settings it had and keeps acknowledging, reload after reload, and takes
// the file again once it is mended.
TEST_F(ProgramE2eTest, BrokenSettingsFileKeepsTheGatewayAcknowledging) {
  StartDebug(PROGRAM);
  SendAndExpectAck();

  std::ofstream(data_ / "conninfo.json") << R"({"skipAck": false, )";
  std::this_thread::sleep_for(2s);  // several reload periods of this build
  ASSERT_TRUE(Running()) << ReadFile(root_ / "err");
  SendAndExpectAck();
  std::this_thread::sleep_for(1s);
  SendAndExpectAck();
  ASSERT_TRUE(Running()) << ReadFile(root_ / "err");

  std::ofstream(data_ / "conninfo.json") << kGoodSettings;
  std::this_thread::sleep_for(1s);
  SendAndExpectAck();
  EXPECT_EQ(Interrupt(), 0);

  const std::string out = ReadFile(root_ / "out");
  // The file, with line and column, on one line; no inner time stamp.
  EXPECT_THAT(out, HasSubstr("v6rkzq Settings not reloaded, the last good "
                             "ones stay: w75lxygi4w: " +
                             (data_ / "conninfo.json").string() +
                             " line 1 column 20 (byte 19): "));
  EXPECT_THAT(
      out, ::testing::Not(::testing::ContainsRegex("w75lxygi4w - [0-9]{4}-")));
  EXPECT_THAT(LogFiles(), HasSubstr("v6rkzq"));
}

// The console's pipe is closed before the program writes to it: writes to
// it fail, and the gateway goes on serving.
TEST_F(ProgramE2eTest, ClosedConsolePipeDoesNotStopTheGateway) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // nobody will ever read
  StartDebug(PROGRAM, fds[1]);
  close(fds[1]);
  SendAndExpectAck();
  std::this_thread::sleep_for(500ms);  // more echo into the dead pipe
  ASSERT_TRUE(Running()) << ReadFile(root_ / "err");
  SendAndExpectAck();
  EXPECT_EQ(Interrupt(), 0);
  EXPECT_THAT(LogFiles(), HasSubstr("uhfjuf Starting kelvora HL7 socket"));
}

// Eight senders of messages nearly a journal segment long at once, with
// the journal on (the default): the ring holds four, so the others wait for
// checkpoints, wake together and take turns; every one is acknowledged.
TEST_F(ProgramE2eTest, EightSendersOfLargeMessagesAreAllAcknowledged) {
  StartDebug(PROGRAM);
  constexpr int kSenders = 8, kEach = 2;
  std::vector<std::string> problems(kSenders);
  auto send = [&](int s) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{120, 0};  // a busy disk takes its time
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(gateway_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      problems[s] = "no connection";
    }
    for (int i = 0; i < kEach && problems[s].empty(); ++i) {
      const std::string id =
          "BIG" + std::to_string(s) + "N" + std::to_string(i);
      const std::string frame =
          "\x0bMSH|^~\\&|LAB|NORTH|KV|GW|20260101120000||ORU^R01|" + id +
          "|P|2.5\rNTE|1||" + std::string(3'800'000, 'a' + s) + "\r\x1c\r";
      for (size_t at = 0; at < frame.size();) {
        ssize_t n = write(fd, frame.data() + at, frame.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      std::string reply;
      char buf[4096];
      while (reply.find("\x1c\r") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      if (reply.find("MSA|AA|" + id) == std::string::npos) {
        problems[s] = id + " not acknowledged: " + reply.substr(0, 200);
      }
    }
    close(fd);
  };
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) senders.emplace_back(send, s);
  for (auto& t : senders) t.join();
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(problems[s], "") << s;
  EXPECT_THAT(ReadFile(root_ / "out"),
              ::testing::Not(HasSubstr("the journal is full")));
  EXPECT_EQ(Interrupt(), 0);
}

// The gateway's port is taken by another program: the gateway ends before
// it touches the spool (no journal replayed or made, no upload), and it
// says it listens only once a port accepts.
TEST_F(ProgramE2eTest, TakenPortEndsTheGatewayBeforeItTouchesTheSpool) {
  const fs::path portDir = data_ / ("port" + std::to_string(gateway_port_));
  fs::create_directories(portDir / "files" / "batch000000001");
  std::ofstream(portDir / "files" / "batch000000001" / "msg000000001")
      << "MSH|^~\\&|A|B|C|D|20261217120000||ADT^A01|W1|P|2.5\n";
  auto tree = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(portDir)) {
      names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = tree();
  const int holder = HoldPort();
  SpawnOnly(PROGRAM);
  const int status = WaitForExit(60s);
  close(holder);
  EXPECT_EQ(status, 1) << ReadFile(root_ / "err");
  const std::string log = LogFiles();
  EXPECT_THAT(log, HasSubstr(std::string(kFatalLine) + "hendk: "));
  EXPECT_THAT(log, Not(HasSubstr("listening on port")));
  EXPECT_EQ(tree(), before);
}

// Nobody reads the console (a pipe that is full): a stop frees the port
// and still ends the process.
TEST_F(ProgramE2eTest, StopEndsWhileNobodyReadsTheConsole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  StartDebug(PROGRAM, fds[1]);
  close(fds[1]);
  // Each connection adds lines to the echo, more than the pipe holds.
  auto full = [&] {
    int n = 0;
    return ioctl(fds[0], FIONREAD, &n) == 0 && n >= 4096 - 256;
  };
  for (int i = 0; i < 300; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(gateway_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(full());
  std::this_thread::sleep_for(1s);  // the echo thread blocks on it
  kill(pid_, SIGINT);
  EXPECT_EQ(WaitForExit(30s), 0);
  EXPECT_FALSE(Accepting(gateway_port_));
  close(fds[0]);
}

#else

// The shipped program flushes its log every 10 seconds and its start-up
// takes 5: a stop right after start-up still leaves every line in the file.
TEST_F(ProgramE2eTest, StopWritesTheLastLinesToTheLogFile) {
  StartDebug(PROGRAM);
  SendAndExpectAck();
  EXPECT_EQ(Interrupt(), 0);
  const std::string log = LogFiles();
  EXPECT_THAT(log, HasSubstr("uhfjuf Starting kelvora HL7 socket server"));
  EXPECT_THAT(log, HasSubstr("uhjdjf listening on port " +
                             std::to_string(gateway_port_)));
}

// The gateway's port is taken by another program: the listener gives up
// after its bind wait, a fatal error. Lines logged since the last flush of
// the log (every 10 seconds as shipped) and the reason reach the file.
TEST_F(ProgramE2eTest, FatalErrorWhileRunningWritesOutTheLogFirst) {
  const int holder = HoldPort();
  SpawnOnly(PROGRAM);
  const int status = WaitForExit(60s);
  close(holder);
  EXPECT_EQ(status, 1) << ReadFile(root_ / "err");
  const std::string log = LogFiles();
  const size_t start = log.find("uhfjuf Starting kelvora HL7 socket server");
  const size_t fatal = log.find(std::string(kFatalLine) + "hendk: ");
  EXPECT_NE(start, std::string::npos) << log;
  EXPECT_NE(fatal, std::string::npos) << log;
  EXPECT_LT(start, fatal);
}

#endif

}  // namespace
