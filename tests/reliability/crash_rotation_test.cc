// Power cuts while the account password is rotated against the reference
// server and other settings change at the same time: after each reboot
// conninfo.json decodes, the password the server holds is its pwd or its
// pwdNext or one the gateway remembers having set, and the gateway signs in
// with what it finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "crash_points.h"
#include "refserver/refserver.h"
#include "runtime/logwriter/log.h"
#include "settings/filesettings.h"
#include "support/ezjson/ezjson.h"
#include "test_util/fake_clock_env.h"
#include "test_util/temp_dir.h"
#include "upload/password_history.h"
#include "upload/signin.h"

namespace upload {
namespace {

using namespace crash_test;
using namespace std::chrono_literals;

constexpr char kUser[] = "gateway";
constexpr char kFirstPwd[] = "First-pass-1";
constexpr char kSuffix[] = "!#%123ABCxyz";

class CrashRotation : public testing::Test {
 protected:
  CrashRotation() {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    logwriter::SetOutput(std::make_shared<Quiet>());
  }
  ~CrashRotation() override { logwriter::SetOutput(nullptr); }

  void Run(uint64_t seed);
  // One boot: passes signed-in passes, each due to rotate, while another
  // thread keeps changing other keys of the settings.
  void RunPasses(const settings::SettingsOptions& so, const AccountOptions& ao,
                 test_util::FakeClockEnv& clock, int passes);
  // After a reboot: the settings decode, and the server's password is their
  // pwd or pwdNext and one the gateway remembers having set.
  void CheckPasswords(const fs::path& data, refserver::Server& server,
                      platform::Env* env);

  int points_ = 0, checked_ = 0, rotations_ = 0, openChanges_ = 0;
};

void CrashRotation::RunPasses(const settings::SettingsOptions& so,
                              const AccountOptions& ao,
                              test_util::FakeClockEnv& clock, int passes) {
  settings::Settings settings(so);
  Account account(settings, ao);
  // Changes of other keys meanwhile, as the intake saves learned framing or
  // a person edits the file.
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int i = 0; !done; ++i) {
      settings.Update([&](const ezjson::Map& m) {
        ezjson::SetString(m, std::to_string(i), {"note"});
      });
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int p = 0; p < passes; ++p) {
    clock.Advance(25h);  // every pass is due to rotate
    auto [sess, err] = account.Login();
    if (sess) account.rotatePassword(*sess);
  }
  done = true;
  editor.join();
}

void CrashRotation::CheckPasswords(const fs::path& data,
                                   refserver::Server& server,
                                   platform::Env* env) {
  std::string text = test_util::ReadFile(data / "conninfo.json");
  auto [m, derr] = ezjson::Decode(text);
  ASSERT_FALSE(derr) << "conninfo.json: " << derr.text() << "\n" << text;
  std::string pwd = ezjson::GetString(m, {"pwd"}).first;
  std::string next = ezjson::GetString(m, {"pwdNext"}).first;
  std::string held = server.Password(kUser).value_or("");
  EXPECT_TRUE(held == pwd || held == next)
      << "the server's password is neither pwd nor pwdNext";
  // The remembered passwords alone would also have found it.
  std::vector<std::string> remembered =
      PasswordHistory(data / "conninfo.passwords.json", env).Passwords();
  EXPECT_TRUE(held == kFirstPwd ||
              std::find(remembered.begin(), remembered.end(), held) !=
                  remembered.end())
      << "the server's password is not among those remembered";
  if (held != kFirstPwd) ++rotations_;
  ++checked_;
  if (!next.empty()) ++openChanges_;
}

void CrashRotation::Run(uint64_t seed) {
  SCOPED_TRACE(Replay(seed));
  std::mt19937_64 rng(seed);
  refserver::Config config;
  config.accounts.push_back({kUser, kFirstPwd, {}, "", false});
  config.domains = {{"D-North", "North Clinic"}};
  refserver::Server server(config);
  auto [port, serr] = server.Start();
  ASSERT_FALSE(serr) << serr.text();

  test_util::TempDir tmp("crash_rotation");
  const fs::path data = tmp.path() / "mllp";
  test_util::WriteFile(
      data / "conninfo.json",
      std::string("{\"user\": \"") + kUser + "\", \"pwd\": \"" + kFirstPwd +
          "\", \"domain\": \"north\", \"host\": \"127.0.0.1\", \"port\": \"" +
          std::to_string(port) +
          "\", \"prefix\": \"\", \"useTls\": false, \"2faKey\": \"\", "
          "\"pwdSuffix\": \"" +
          kSuffix + "\"}");
  test_util::FaultInjectionEnv env(platform::Env::Default(), data);
  // The account's clock, moved by the test; files go on to env.
  test_util::FakeClockEnv clock(&env);
  clock.SetNow(std::chrono::system_clock::now());
  settings::SettingsOptions so;
  so.dataDir = data;
  so.reloadAfter = 0ms;  // every read sees the file
  so.env = &clock;
  AccountOptions ao{.session = {20000ms}};
  int64_t opsPerBoot = 80;  // learned from boots that ran to the end

  const int boots = static_cast<int>(Uniform(rng, 3, 5));
  for (int boot = 0; boot < boots; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    int64_t crashAt =
        env.Operations() + Uniform(rng, 1, opsPerBoot + opsPerBoot / 4);
    env.FreezeAt(crashAt);
    if (rng() % 4 == 0) env.FailOnce(Uniform(rng, 1, crashAt));
    int64_t start = env.Operations();
    const int passes = static_cast<int>(Uniform(rng, 1, 3));
    RunPasses(so, ao, clock, passes);
    if (!env.Frozen()) {
      opsPerBoot = std::max(opsPerBoot, env.Operations() - start);
    }

    EXPECT_EQ(env.Crash(AnyKeep(rng), rng), std::vector<std::string>{});
    ++points_;

    CheckPasswords(data, server, &env);
    if (HasFatalFailure()) return;
    // The restarted gateway signs in with what it finds, as its first pass
    // does: values left pending first, then the sign-in.
    settings::Settings settings(so);
    Account account(settings, ao);
    account.SavePending();
    auto [sess, lerr] = account.Login();
    EXPECT_FALSE(lerr) << lerr.text();
    if (sess) sess->Logout();
    if (HasFailure()) return;
  }
}

KV_CRASH_TEST(CrashRotation, AcceptedPasswordsSurviveEveryPowerCut) {
  for (uint64_t seed : RunSeeds("crash_rotation", Runs(6))) {
    Run(seed);
    if (HasFailure()) break;
  }
  printf(
      "crash_rotation: %d crash points, %d settings files checked, %d "
      "with a rotated password, %d with a change left open (pwdNext)\n",
      points_, checked_, rotations_, openChanges_);
}

}  // namespace
}  // namespace upload
