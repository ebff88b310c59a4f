// The real program under faults that once stopped it: a settings file broken
// by hand while it runs and a console pipe that goes away (built against the
// short-period program, PROGRAM), and a stop sooner than the shipped
// program's first log flush (built against it, with REAL_PROGRAM set).
// mllp_send is the sender.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kv_hl7socket/program_process.h"
#include "platform/posix/service_run_command.h"
#include "test_util/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv_hl7socket::Accepting;
using kv_hl7socket::ReadFile;
using ::testing::HasSubstr;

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

#ifndef REAL_PROGRAM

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
  EXPECT_THAT(out, ::testing::ContainsRegex(
                       "v6rkzq Settings not reloaded, the last good ones "
                       "stay: [^\r]*w75lxygi4w"));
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

#endif

}  // namespace
