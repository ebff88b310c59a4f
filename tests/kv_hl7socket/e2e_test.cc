// The program end to end: the real binary runs "debug" in a directory of
// its own with a demo conninfo.json pointing at the reference server on
// loopback; mllp_send delivers the sample messages; they must arrive on
// the server; an interrupt then ends the program with exit status 0.
// E2E_PROGRAM names the binary, E2E_UPLOAD_WAIT how long an upload may take
// and E2E_NAME the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kv_hl7socket/program_process.h"
#include "platform/posix/service_run_command.h"
#include "refserver/refserver.h"
#include "test_util/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv_hl7socket::Accepting;
using kv_hl7socket::ReadFile;
using ::testing::HasSubstr;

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

    gateway_port_ = kv_hl7socket::FreePort();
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
    pid_ = kv_hl7socket::SpawnDebug(program_, root_ / "out", root_ / "err");
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 300 && !Accepting(gateway_port_); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(Accepting(gateway_port_)) << ReadFile(root_ / "err");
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
    int status = kv_hl7socket::Interrupt(pid_);
    pid_ = -1;
    return status;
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
  ASSERT_EQ(stored.size(), samples.size()) << ReadFile(root_ / "out");
  for (size_t i = 0; i < samples.size(); ++i) {
    // Stored as spooled: the text as sent (mllp_send drops the last
    // return), ended by a line feed.
    std::string want = ReadFile(fs::path(KV_SAMPLES_DIR) / samples[i]);
    want.back() = '\n';
    EXPECT_EQ(stored[i].bytes, want) << samples[i];
    EXPECT_EQ(stored[i].domainPK, "d1");
  }
  EXPECT_EQ(Interrupt(), 0);

  const std::string out = ReadFile(root_ / "out");
  EXPECT_THAT(out, HasSubstr("uhfjuf Starting kelvora HL7 socket server"));
  EXPECT_THAT(out, HasSubstr("uhjdjf listening on port " +
                             std::to_string(gateway_port_)));
  EXPECT_THAT(out, HasSubstr("djgfjg Uploaded"));
  EXPECT_THAT(out, HasSubstr("stpsrv Stopping kelvora HL7 socket server: "
                             "ports closed"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("demo-pass")));
  // Delivered messages are gone from the spool.
  for (auto& e : fs::recursive_directory_iterator(root_ / "bin" / "mllp")) {
    EXPECT_THAT(e.path().filename().string(),
                ::testing::Not(::testing::StartsWith("msg")));
  }
}

}  // namespace
