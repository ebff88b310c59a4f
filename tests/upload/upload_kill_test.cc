// An uploader killed (SIGKILL) in the middle of its passes, again and again:
// after each restart it goes on, every message arrives, and a message
// arrives twice only when a kill fell between its save on the server and the
// deletion of its file, so at most once per kill and session uploading.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "upload_env.h"

extern char** environ;

namespace upload {
namespace {

using namespace upload_test;
using std::chrono::milliseconds;

// The parameter: uploadSessions.
class UploadKill : public UploaderTest,
                   public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    StartServer();
    WriteSettings("\"uploadSessions\": " + std::to_string(GetParam()));
  }
  void TearDown() override { Kill(); }

  void Start() {
    std::string dir = data_.path().string();
    const char* argv[] = {UPLOAD_TEST_UPLOADER, dir.c_str(), "100", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&child_, argv[0], &actions, nullptr,
                          const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
  }
  void Kill() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = 0;
  }

  pid_t child_ = 0;
};

TEST_P(UploadKill, KilledMidPassLosesNothing) {
  const int kBatches = 3, kPerBatch = 200, kKills = 3;
  std::set<std::string> sent;
  for (int b = 1; b <= kBatches; ++b) {
    for (int m = 1; m <= kPerBatch; ++m) {
      int n = (b - 1) * kPerBatch + m;
      Spool(5932, b, m, Hl7(n) + std::string(n % 7 * 100, 'x'));
      sent.insert(Hl7(n) + std::string(n % 7 * 100, 'x'));
    }
  }

  for (int k = 1; k <= kKills; ++k) {
    Start();
    size_t reached = k * sent.size() / (kKills + 1);
    ASSERT_TRUE(
        WaitFor([&] { return server_->StoredMessages().size() >= reached; }));
    Kill();
  }
  Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto bytes = StoredBytes();
        return std::set<std::string>(bytes.begin(), bytes.end()).size() ==
               sent.size();
      },
      milliseconds(60000)));
  fs::path files = data_.path() / "port5932" / "files";
  ASSERT_TRUE(WaitFor([&] {
    return Names(files) == std::vector<std::string>{"batch000000003"} &&
           Names(files / "batch000000003").empty();
  }));
  Kill();

  auto bytes = StoredBytes();
  EXPECT_EQ(std::set<std::string>(bytes.begin(), bytes.end()), sent);
  EXPECT_LE(bytes.size(), sent.size() + kKills * GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sessions, UploadKill, ::testing::Values(1, 4));

}  // namespace
}  // namespace upload
