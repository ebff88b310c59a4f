// The real program under faults that once stopped it: a settings file broken
// by hand while it runs and a console pipe that goes away (built against the
// short-period program, PROGRAM), and a stop sooner than the shipped
// program's first log flush (built against it, with REAL_PROGRAM set).
// mllp_send is the sender.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/posix/service_run_command.h"
#include "test_util/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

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
    gateway_port_ = FreePort();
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
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, (root_ / "out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string prog = copy.string();
    char* argv[] = {prog.data(), const_cast<char*>("debug"), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 300 && Running() && !Accepting(gateway_port_); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(Accepting(gateway_port_)) << Read(root_ / "err");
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
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything in the daily log files.
  std::string LogFiles() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "logs", ec)) {
      all += Read(e.path());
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
  ASSERT_TRUE(Running()) << Read(root_ / "err");
  SendAndExpectAck();
  std::this_thread::sleep_for(1s);
  SendAndExpectAck();
  ASSERT_TRUE(Running()) << Read(root_ / "err");

  std::ofstream(data_ / "conninfo.json") << kGoodSettings;
  std::this_thread::sleep_for(1s);
  SendAndExpectAck();
  EXPECT_EQ(Interrupt(), 0);

  const std::string out = Read(root_ / "out");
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
  ASSERT_TRUE(Running()) << Read(root_ / "err");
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
