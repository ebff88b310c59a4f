// Power cuts while the uploader drains the spool to the reference server
// (one to three sessions side by side) and the intake goes on storing: after
// each reboot every acknowledged message is in the spool or on the server, byte
// for byte; only whole message files are uploaded; and a last pass without a
// cut delivers all. The intake's plans mix in files another program holds
// for a moment, messages larger than a journal segment and flushes that end
// in any order; over the journal, boots with it off and a replay at start
// that fails once.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "crash_points.h"
#include "intake/spool_writer.h"
#include "refserver/refserver.h"
#include "runtime/logwriter/log.h"
#include "settings/filesettings.h"
#include "spool/spool_layout.h"
#include "test_util/held_files_env.h"
#include "test_util/temp_dir.h"
#include "upload/uploader.h"

namespace upload {
namespace {

using namespace crash_test;
using namespace std::chrono_literals;

class CrashUpload : public testing::Test {
 protected:
  CrashUpload() : cout_(std::cout.rdbuf(nullptr)) {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    logwriter::SetOutput(std::make_shared<Quiet>());
  }
  ~CrashUpload() override {
    logwriter::SetOutput(nullptr);
    std::cout.rdbuf(cout_);
    std::cout.clear();
  }

  void Run(uint64_t seed);
  // One boot: the intake stores plan while the uploader runs two passes;
  // what the intake acknowledged goes into acked.
  void BootAndUpload(const settings::SettingsOptions& so, const fs::path& data,
                     const fs::path& port, const UploaderOptions& uo,
                     const intake::SpoolWriterOptions& wo,
                     const std::vector<std::string>& plan,
                     std::multiset<std::string>& acked);
  // Checks after a reboot: every acknowledged message is in the spool or
  // on the server, and only whole ones; with all, the spool must be empty
  // of messages.
  void CheckDelivered(const fs::path& data, refserver::Server& server,
                      const std::set<std::string>& sent,
                      const std::multiset<std::string>& acked, bool all);

  std::streambuf* cout_;  // the pass's console traces are dropped
  int points_ = 0, kills_ = 0, checked_ = 0, removed_ = 0;
  int held_ = 0, large_ = 0, journalOff_ = 0, failedReplays_ = 0;
  // The intake writes through its journal (now and then a boot with it off).
  bool journal_ = false;
};

void CrashUpload::BootAndUpload(const settings::SettingsOptions& so,
                                const fs::path& data, const fs::path& port,
                                const UploaderOptions& uo,
                                const intake::SpoolWriterOptions& wo,
                                const std::vector<std::string>& plan,
                                std::multiset<std::string>& acked) {
  std::mutex mu;
  settings::Settings settings(so);
  auto spool = std::make_unique<intake::SpoolWriter>(port, wo);
  // The journal is replayed before anything runs, as at the service's start.
  spool->Open();
  Uploader uploader(data, settings, uo);
  std::thread writer([&] {
    for (const auto& text : plan) {
      if (!spool->Submit(text)) {
        std::lock_guard lock(mu);
        acked.insert(text);
      }
    }
  });
  uploader.RunPass();
  writer.join();
  // Intake stops first, as at the service's stop: the journal's last
  // checkpoint covers every message, which the uploader may then take.
  spool.reset();
  uploader.RunPass();
}

void CrashUpload::CheckDelivered(const fs::path& data,
                                 refserver::Server& server,
                                 const std::set<std::string>& sent,
                                 const std::multiset<std::string>& acked,
                                 bool all) {
  std::multiset<std::string> found;
  for (const auto& [name, text] : SpoolFiles(data)) {
    if (!IsMsgPath(name)) continue;
    EXPECT_FALSE(all) << name << " was not delivered";
    EXPECT_TRUE(sent.contains(text)) << name << " holds no whole message";
    found.insert(text);
  }
  for (const auto& m : server.StoredMessages()) {
    EXPECT_TRUE(m.name.starts_with("msg")) << "uploaded " << m.name;
    EXPECT_TRUE(sent.contains(m.bytes)) << m.name << " arrived partial";
    found.insert(m.bytes);
  }
  for (const auto& text : acked) {
    EXPECT_TRUE(found.contains(text))
        << "acknowledged and lost: " << text.substr(0, 60);
    ++checked_;
  }
}

void CrashUpload::Run(uint64_t seed) {
  SCOPED_TRACE(Replay(seed));
  std::mt19937_64 rng(seed);
  refserver::Config config;
  config.accounts.push_back({"gateway", "First-pass-1", {}, "", false});
  config.domains = {{"D-North", "North Clinic"}};
  refserver::Server server(config);
  auto [tcp, serr] = server.Start();
  ASSERT_FALSE(serr) << serr.text();

  test_util::TempDir tmp("crash_upload");
  const fs::path data = tmp.path() / "mllp";
  const fs::path port = data / "port5932";
  test_util::WriteFile(
      data / "conninfo.json",
      "{\"user\": \"gateway\", \"pwd\": \"First-pass-1\", \"domain\": "
      "\"north\", \"host\": \"127.0.0.1\", \"port\": \"" +
          std::to_string(tcp) +
          "\", \"prefix\": \"\", \"useTls\": false, \"2faKey\": \"\", "
          "\"uploadSessions\": " +
          std::to_string(Uniform(rng, 1, 3)) + "}");
  test_util::FaultInjectionEnv env(platform::Env::Default(), data);
  ASSERT_FALSE(env.CreateDirs(spool::FilesDir(port)));
  settings::SettingsOptions so;
  so.dataDir = data;
  so.env = &env;
  UploaderOptions uo;
  uo.period = 1h;  // passes are run by the test
  uo.env = &env;
  uo.account.session = {20000ms};
  // The intake's files, some held by another program for a moment.
  test_util::HeldFilesEnv held(&env);
  intake::SpoolWriterOptions wo;
  wo.env = &held;
  if (journal_) wo.journalOpts = SmallJournal(rng);

  std::set<std::string> sent;
  std::multiset<std::string> acked;
  int64_t opsPerBoot = 100;  // learned from boots that ran to the end
  int serial = 0;

  const int boots = static_cast<int>(Uniform(rng, 3, 5));
  // A start without its checkpoint keeps every file in place, whole or
  // not: one that fails as well and then meets a power cut may keep a torn
  // file of a refused message. The plans leave that pair out.
  bool removedByHand = false;
  for (int boot = 0; boot <= boots; ++boot) {
    const bool last = boot == boots;  // no power cut: everything goes
    SCOPED_TRACE("boot " + std::to_string(boot));
    const bool afterRemoval = std::exchange(removedByHand, false);
    // Some boots end in a killed process instead of a power cut: the next
    // one finds what was not flushed still there.
    const bool powerCut = !last && (boot == boots - 1 || rng() % 3 != 0);
    int64_t start = env.Operations();
    int64_t crashAt = start + Uniform(rng, 1, opsPerBoot + opsPerBoot / 4);
    wo.journal = journal_ && (boot == 0 || rng() % 4 != 0);
    if (journal_ && !wo.journal) ++journalOff_;
    if (!last) {
      env.FreezeAt(crashAt);
      if (rng() % 4 == 0) {
        env.FailOnce(Uniform(rng, 1, crashAt));
      } else if (journal_ && !afterRemoval && rng() % 3 == 0) {
        FailFirstOperation(env);
        ++failedReplays_;
      }
    }
    env.SlowFlushes(std::chrono::microseconds(rng() % 2 ? 0 : 300), rng());
    for (int ahead = 1; ahead <= 6; ++ahead) {
      if (rng() % 5 != 0) continue;
      held.Hold(AheadMsgPath(port, ahead),
                static_cast<int>(Uniform(rng, 1, 3)));
      ++held_;
    }
    std::vector<std::string> plan;
    for (int i = static_cast<int>(Uniform(rng, last ? 0 : 1, 12)); i > 0; --i) {
      plan.push_back(PlanHl7("U" + std::to_string(++serial), rng, &large_));
      sent.insert(plan.back());
    }
    BootAndUpload(so, data, port, uo, wo, plan, acked);
    if (!env.Frozen()) {
      opsPerBoot = std::max(opsPerBoot, env.Operations() - start);
    }
    if (!last && !powerCut) {
      env.Thaw();
      ++kills_;
      if (journal_ && rng() % 4 == 0) {
        RemoveJournalCheckpoint(env, port);
        ++removed_;
        removedByHand = true;
      }
      continue;
    }

    if (!last) {
      EXPECT_EQ(env.Crash(AnyKeep(rng), rng), std::vector<std::string>{});
      ++points_;
      if (journal_) ReplayJournal(env, port, wo.journalOpts);
    }
    CheckDelivered(data, server, sent, acked, last);
    if (HasFailure()) return;
  }
}

KV_CRASH_TEST(CrashUpload, AcknowledgedMessagesReachTheServerDespitePowerCuts) {
  for (uint64_t seed : RunSeeds("crash_upload", Runs(8))) {
    Run(seed);
    if (HasFailure()) break;
  }
  printf(
      "crash_upload: %d crash points (and %d killed processes), %d "
      "acknowledged messages checked; %d files held, %d messages larger "
      "than a segment\n",
      points_, kills_, checked_, held_, large_);
}

KV_CRASH_TEST(CrashUpload, AcknowledgedMessagesReachTheServerOverTheJournal) {
  journal_ = true;
  for (uint64_t seed : RunSeeds("crash_upload_journal", Runs(8))) {
    Run(seed);
    if (HasFailure()) break;
  }
  printf(
      "crash_upload_journal: %d crash points (and %d killed processes, %d "
      "journal checkpoints removed by hand), %d acknowledged messages "
      "checked; %d files held, %d messages larger than a segment, %d boots "
      "with the journal off, %d failed operations at a boot's start\n",
      points_, kills_, removed_, checked_, held_, large_, journalOff_,
      failedReplays_);
}

}  // namespace
}  // namespace upload
