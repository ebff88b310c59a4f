// Power cuts while several connections send to one port at once (so that
// messages are made durable in groups): after each reboot every message a
// sender saw acknowledged is in the spool byte for byte, every message file
// holds a whole message, and the numbering of the restarted intake never
// takes a name that is still in the spool. The plans mix in what makes
// groups flush different things at different times: files another program
// holds for a moment, messages larger than a journal segment, flushes that
// end in any order, and over the journal, boots with it off and a replay
// at start that fails once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crash_points.h"
#include "intake/pool.h"
#include "intake/port_listener.h"
#include "platform/socket.h"
#include "runtime/logwriter/log.h"
#include "settings/filesettings.h"
#include "spool/spool_layout.h"
#include "test_util/held_files_env.h"
#include "test_util/temp_dir.h"

namespace intake {
namespace {

using namespace crash_test;
using namespace std::chrono_literals;

struct Message {
  std::string id, text;
};

// Sends msgs in turn on one connection, each after the answer to the one
// before; the texts acknowledged (MSA-2 the message's control ID), up to
// the first that is not.
std::vector<std::string> Send(int port, const std::vector<Message>& msgs) {
  std::vector<std::string> acked;
  auto [conn, err] =
      platform::Dial("127.0.0.1", port, platform::Clock::now() + 2s);
  if (err) return acked;
  for (const auto& m : msgs) {
    if (conn->Write("\x0b" + m.text + "\x1c\r", platform::Clock::now() + 5s)) {
      break;
    }
    std::string reply;
    char buf[512];
    auto end = platform::Clock::now() + 5s;
    while (reply.find("\x1c\r") == std::string::npos) {
      auto [n, rerr] = conn->Read(buf, sizeof buf, end);
      if (n == 0) break;
      reply.append(buf, n);
    }
    size_t at = reply.find("MSA|AA|");
    if (at == std::string::npos) break;
    at += 7;
    if (reply.substr(at, reply.find_first_of("\n\r\x1c|", at) - at) != m.id) {
      break;
    }
    acked.push_back(m.text);
  }
  return acked;
}

// Each sender's messages, in the order it sends them.
using SendPlan = std::vector<std::vector<Message>>;

// Two to four senders with two to seven messages each, every text added to
// sent; large counts those larger than a segment.
SendPlan PlanSenders(int boot, std::mt19937_64& rng,
                     std::set<std::string>& sent, int* large) {
  const int senders = static_cast<int>(Uniform(rng, 2, 5));
  SendPlan plan(senders);
  for (int s = 0; s < senders; ++s) {
    int n = static_cast<int>(Uniform(rng, 2, 8));
    for (int i = 0; i < n; ++i) {
      std::string id = "C" + std::to_string(boot) + "S" + std::to_string(s) +
                       "N" + std::to_string(i);
      plan[s].push_back({id, PlanHl7(id, rng, large)});
      sent.insert(plan[s].back().text);
    }
  }
  return plan;
}

class CrashIntake : public testing::Test {
 protected:
  CrashIntake() { logwriter::SetOutput(std::make_shared<Quiet>()); }
  ~CrashIntake() override { logwriter::SetOutput(nullptr); }

  // One run: a fresh data directory through several crash points.
  void Run(uint64_t seed);
  // One boot of the intake on env: every sender sends its plan at once, on
  // a connection of its own; what each saw acknowledged.
  // Some of the next message files are held by another program meanwhile.
  std::vector<std::vector<std::string>> BootAndSend(
      test_util::FaultInjectionEnv& env, const fs::path& data,
      const fs::path& port, const SendPlan& plan, bool journal,
      std::mt19937_64& rng);
  // The spool after a reboot (now) against what was sent and acknowledged
  // and the spool at the last boot (before).
  void CheckSpool(const std::map<std::string, std::string>& now,
                  const std::map<std::string, std::string>& before,
                  const std::set<std::string>& sent,
                  const std::multiset<std::string>& acked);

  int points_ = 0, kills_ = 0, checked_ = 0, removed_ = 0;
  int held_ = 0, large_ = 0, journalOff_ = 0, failedReplays_ = 0;
  // Runs over the intake journal (boots now and then with it off), with
  // these options for the boot.
  bool journal_ = false;
  spool::JournalOptions journalOpts_;
};

std::vector<std::vector<std::string>> CrashIntake::BootAndSend(
    test_util::FaultInjectionEnv& env, const fs::path& data,
    const fs::path& port, const SendPlan& plan, bool journal,
    std::mt19937_64& rng) {
  std::vector<std::vector<std::string>> got(plan.size());
  test_util::HeldFilesEnv held(&env);
  for (int ahead = 1; ahead <= 8; ++ahead) {
    if (rng() % 5 != 0) continue;
    held.Hold(AheadMsgPath(port, ahead), static_cast<int>(Uniform(rng, 1, 3)));
    ++held_;
  }
  settings::SettingsOptions so;
  so.dataDir = data;
  so.env = &env;
  settings::Settings settings(so);
  Pool pool;
  IntakeOptions opts;
  opts.read = {.peek = 150ms};
  opts.ackWriteDeadline = 1s;
  opts.port = 0;
  opts.env = &held;
  SpoolWriterOptions spool;
  spool.env = &held;
  spool.journal = journal;
  spool.journalOpts = journalOpts_;
  auto listener = std::make_unique<PortListener>(
      std::make_unique<SpoolWriter>(port, spool), settings, pool, opts);
  auto [tcp, err] = listener->Open();
  EXPECT_FALSE(err) << err.text();
  if (err) return got;
  std::thread listen([&] { listener->Listen(); });
  std::vector<std::thread> clients;
  for (size_t s = 0; s < plan.size(); ++s) {
    clients.emplace_back([&, s] { got[s] = Send(tcp, plan[s]); });
  }
  for (auto& c : clients) c.join();
  listener->Stop();
  listen.join();
  return got;
}

void CrashIntake::CheckSpool(const std::map<std::string, std::string>& now,
                             const std::map<std::string, std::string>& before,
                             const std::set<std::string>& sent,
                             const std::multiset<std::string>& acked) {
  std::multiset<std::string> spooled;
  for (const auto& [name, text] : now) {
    if (!IsMsgPath(name)) continue;
    spooled.insert(text);
    EXPECT_TRUE(sent.contains(text))
        << name << " holds no whole message (" << text.size()
        << " bytes): " << text.substr(0, 70);
  }
  for (const auto& text : acked) {
    EXPECT_TRUE(spooled.contains(text))
        << "acknowledged and lost: " << text.substr(0, 60);
    ++checked_;
  }
  // Nothing removes messages here: a name in the spool at the last boot
  // still holds what it held.
  for (const auto& [name, text] : before) {
    if (!IsMsgPath(name)) continue;
    auto it = now.find(name);
    EXPECT_TRUE(it != now.end() && it->second == text)
        << name << " was replaced or lost";
  }
}

void CrashIntake::Run(uint64_t seed) {
  SCOPED_TRACE(Replay(seed));
  std::mt19937_64 rng(seed);
  if (journal_) journalOpts_ = SmallJournal(rng);
  // Over the journal, a third of the runs also have operators remove its
  // checkpoint by hand between boots.
  const bool byHand = journal_ && rng() % 3 == 0;
  test_util::TempDir tmp("crash_intake");
  const fs::path data = tmp.path() / "mllp";
  const fs::path port = data / "port5932";
  fs::create_directories(data);
  if (rng() % 3 == 0) {
    // A spool near the end of its batch, so that crashes meet the next one.
    test_util::WriteFile(port / ("files/batch000000001/msg000000" +
                                 std::to_string(Uniform(rng, 970, 999))),
                         Hl7("OLD", rng));
  }
  test_util::FaultInjectionEnv env(platform::Env::Default(), data);
  // As the service makes a port directory at its start.
  ASSERT_FALSE(env.CreateDirs(spool::FilesDir(port)));

  std::set<std::string> sent;  // every text ever sent
  for (const auto& [name, text] : SpoolFiles(data)) sent.insert(text);
  std::multiset<std::string> acked;
  std::map<std::string, std::string> before = SpoolFiles(data);
  int64_t opsPerBoot = 60;  // learned from boots that ran to the end

  const int boots = static_cast<int>(Uniform(rng, 3, 5));
  for (int boot = 0; boot < boots; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    SendPlan plan = PlanSenders(boot, rng, sent, &large_);
    const bool journal = journal_ && (boot == 0 || rng() % 4 != 0);
    if (journal_ && !journal) ++journalOff_;
    // Most boots end in a power cut; the others in a killed process, after
    // which the next boot finds what was not flushed still there.
    const bool powerCut = boot == boots - 1 || rng() % 3 != 0;
    int64_t crashAt =
        env.Operations() + Uniform(rng, 1, opsPerBoot + opsPerBoot / 4);
    int64_t start = env.Operations();
    env.FreezeAt(crashAt);
    // Now and then one disk error first, which the intake must survive;
    // over the journal, often in the replay at start.
    if (rng() % 4 == 0) {
      env.FailOnce(Uniform(rng, 1, crashAt));
    } else if (journal_ && rng() % 3 == 0) {
      FailFirstOperation(env);
      ++failedReplays_;
    }
    env.SlowFlushes(std::chrono::microseconds(rng() % 2 ? 0 : 300), rng());

    auto got = BootAndSend(env, data, port, plan, journal, rng);
    if (HasFailure()) return;
    if (!env.Frozen()) {
      opsPerBoot = std::max(opsPerBoot, env.Operations() - start);
    }
    for (const auto& g : got) acked.insert(g.begin(), g.end());
    if (!powerCut) {
      env.Thaw();
      ++kills_;
      // Now and then an operator removes a journal file before the next
      // start: what is in place stays.
      if (byHand && rng() % 4 == 0) {
        RemoveJournalCheckpoint(env, port);
        ++removed_;
      }
      continue;
    }

    EXPECT_EQ(env.Crash(AnyKeep(rng), rng), std::vector<std::string>{});
    ++points_;
    // Checked as the uploader finds it: after the replay at start.
    if (journal_) ReplayJournal(env, port, journalOpts_);

    std::map<std::string, std::string> now = SpoolFiles(data);
    CheckSpool(now, before, sent, acked);
    if (HasFailure()) {
      std::string names;
      for (const auto& [name, text] : now) names += "\n  " + name;
      ADD_FAILURE() << "the spool after the crash:" << names;
      return;
    }
    before = std::move(now);
  }
}

// Directories the first message depends on but that nobody flushed yet:
// the message must carry them to the disk before it is acknowledged.
KV_CRASH_TEST(CrashIntake, FirstMessageFlushesTheDirectoriesAboveIt) {
  struct Case {
    const char* name;
    const char* durable;  // made before the power-loss model starts
    const char* made;     // made through the Env, not flushed
  } cases[] = {
      {"a port directory the service just made", "", "port5932/files"},
      {"a batch directory left by a process killed before its flush",
       "port5932/files", "port5932/files/batch000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_util::TempDir tmp("crash_intake");
    const fs::path data = tmp.path() / "mllp";
    const fs::path port = data / "port5932";
    fs::create_directories(data / c.durable);
    test_util::FaultInjectionEnv env(platform::Env::Default(), data);
    ASSERT_FALSE(env.CreateDirs(data / c.made));
    std::mt19937_64 rng(1);
    const std::string text = Hl7("FIRST", rng);
    {
      SpoolWriter writer(port, {.env = &env});
      ASSERT_FALSE(writer.Submit(text));
    }
    EXPECT_EQ(env.Crash(Keep::kFlushed, rng), std::vector<std::string>{});
    EXPECT_EQ(test_util::ReadFile(port / "files/batch000000001/msg000000001"),
              text);
  }
}

KV_CRASH_TEST(CrashIntake, AcknowledgedMessagesSurviveEveryPowerCut) {
  for (uint64_t seed : RunSeeds("crash_intake", Runs(20))) {
    Run(seed);
    if (HasFailure()) break;
  }
  printf(
      "crash_intake: %d crash points (and %d killed processes), %d "
      "acknowledged messages checked; %d files held, %d messages larger "
      "than a segment\n",
      points_, kills_, checked_, held_, large_);
}

// The same over the intake journal: acknowledged on the journal's flush,
// files written unflushed and made durable by checkpoints; the crashes
// also tear the journal's unflushed writes part way.
KV_CRASH_TEST(CrashIntake,
              AcknowledgedMessagesSurviveEveryPowerCutOverTheJournal) {
  journal_ = true;
  for (uint64_t seed : RunSeeds("crash_intake_journal", Runs(20))) {
    Run(seed);
    if (HasFailure()) break;
  }
  printf(
      "crash_intake_journal: %d crash points (and %d killed processes, %d "
      "journal checkpoints removed by hand), %d acknowledged messages "
      "checked; %d files held, %d messages larger than a segment, %d boots "
      "with the journal off, %d failed operations at a boot's start\n",
      points_, kills_, removed_, checked_, held_, large_, journalOff_,
      failedReplays_);
}

}  // namespace
}  // namespace intake
