// The program end to end: the real binary runs "debug" in a directory of
// its own with a demo conninfo.json pointing at the reference server on
// loopback; mllp_send delivers the sample messages; they must arrive on
// the server; an interrupt then ends the program with exit status 0.
// E2E_PROGRAM names the binary, E2E_UPLOAD_WAIT how long an upload may take
// and E2E_NAME the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/posix/service_run_command.h"
#include "refserver/refserver.h"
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

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    program_ = root_ / "bin" / "kv_hl7socket";
    fs::copy_file(E2E_PROGRAM, program_);

    refserver::Config config;
    config.domains = {{"d1", "Demo"}};
    config.accounts = {{"demo", "demo-pass", {}, "", false}};
    server_ = std::make_unique<refserver::Server>(config);
    auto [port, err] = server_->Start(0);
    ASSERT_FALSE(err) << err.text();

    gateway_port_ = FreePort();
    const fs::path data = root_ / "bin" / "mllp";
    fs::create_directories(data / ("port" + std::to_string(gateway_port_)));
    std::ofstream(data / "conninfo.json")
        << "{\"2faKey\": \"\", \"domain\": \"d1\", \"host\": \"127.0.0.1\", "
           "\"mllpEndBytes\": [28, 13], \"mllpReplyBytes\": [28, 13], "
           "\"mllpStartBytes\": [11], \"port\": \""
        << port
        << "\", \"prefix\": \"kelvora\", \"pwd\": \"demo-pass\", "
           "\"skipAck\": false, \"useTls\": false, \"user\": \"demo\"}";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    server_.reset();
  }

  // Starts "<program> debug" with its output in files beside it.
  void StartDebug() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string prog = program_.string();
    char* argv[] = {prog.data(), const_cast<char*>("debug"), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 300 && !Accepting(gateway_port_); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(Accepting(gateway_port_)) << Read(root_ / "err");
  }

  void Send(const std::string& sample) {
    auto [res, err] =
        platform::RunCommand({"/usr/bin/mllp_send", "--loose", "-f",
                              std::string(KV_SAMPLES_DIR) + "/" + sample, "-p",
                              std::to_string(gateway_port_), "127.0.0.1"});
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(res.exit_status, 0) << res.err;
    EXPECT_THAT(res.out, HasSubstr("MSA|AA|"));
  }

  void WaitStored(size_t n, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (server_->StoredMessages().size() < n &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
  }

  // Interrupts the program and returns its exit status.
  int Interrupt() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test_util::TempDir tmp_{"kv_e2e"};
  fs::path root_ = tmp_.path(), program_;
  std::unique_ptr<refserver::Server> server_;
  int gateway_port_ = 0;
  pid_t pid_ = -1;
};

// Messages reach the server, and an interrupt ends the program with 0.
TEST_F(EndToEndTest, E2E_NAME) {
  StartDebug();
  const std::vector<std::string> samples = {"adt_a01.hl7", "oru_r01.hl7",
                                            "adt_a08.hl7"};
  for (const auto& s : samples) Send(s);
  WaitStored(samples.size(), std::chrono::seconds(E2E_UPLOAD_WAIT));
  auto stored = server_->StoredMessages();
  ASSERT_EQ(stored.size(), samples.size()) << Read(root_ / "out");
  for (size_t i = 0; i < samples.size(); ++i) {
    // Stored as spooled: the text as sent (mllp_send drops the last
    // return), ended by a line feed.
    std::string want = Read(fs::path(KV_SAMPLES_DIR) / samples[i]);
    want.back() = '\n';
    EXPECT_EQ(stored[i].bytes, want) << samples[i];
    EXPECT_EQ(stored[i].domainPK, "d1");
  }
  EXPECT_EQ(Interrupt(), 0);

  const std::string out = Read(root_ / "out");
  EXPECT_THAT(out, HasSubstr("uhfjuf Starting kelvora HL7 socket server"));
  EXPECT_THAT(out, HasSubstr("uhjdjf listening on port " +
                             std::to_string(gateway_port_)));
  EXPECT_THAT(out, HasSubstr("djgfjg Uploaded"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("demo-pass")));
  // Delivered messages are gone from the spool.
  for (auto& e : fs::recursive_directory_iterator(root_ / "bin" / "mllp")) {
    EXPECT_THAT(e.path().filename().string(),
                ::testing::Not(::testing::StartsWith("msg")));
  }
}

}  // namespace
