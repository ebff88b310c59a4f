// The power-loss model itself: what a crash keeps of each step of a durable
// write, the choices a crash may make between flushes, the frozen disk, and
// the report of files changed behind the Env's back.
#include "test_util/fault_injection_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace test_util {
namespace {

namespace fs = std::filesystem;
using Keep = FaultInjectionEnv::Keep;

class FaultEnvTest : public testing::Test {
 protected:
  FaultEnvTest() { WriteFile(root_ / "old", "flushed before"); }

  // Stages path with data and flushes it; false on any error.
  bool Put(FaultInjectionEnv& env, const fs::path& path,
           const std::string& data, bool sync = true) {
    auto [file, err] = env.StageFile(path, data, std::nullopt);
    if (err) return false;
    return !sync || !file->Sync();
  }

  TempDir tmp_{"faultenv"};
  fs::path root_ = tmp_.path();
  std::mt19937_64 rng_{1};
};

// Each row does some steps and says what the flushed-only crash leaves.
TEST_F(FaultEnvTest, CrashKeepsOnlyWhatWasFlushed) {
  struct Case {
    const char* name;
    std::function<void(FaultInjectionEnv&)> steps;
    std::vector<std::string> names;  // of root after the crash
    std::map<std::string, std::string> content;
  } cases[] = {
      {"the whole durable write",
       [&](FaultInjectionEnv& env) {
         ASSERT_FALSE(platform::WriteFileDurably(&env, root_ / "t",
                                                 root_ / "new", "data"));
       },
       {"new", "old"},
       {{"new", "data"}}},
      {"renamed, directory not flushed: the new name is lost",
       [&](FaultInjectionEnv& env) {
         ASSERT_TRUE(Put(env, root_ / "t", "data"));
         ASSERT_FALSE(env.RenameFile(root_ / "t", root_ / "new"));
       },
       {"old"},
       {}},
      {"renamed before its data was flushed: an empty file",
       [&](FaultInjectionEnv& env) {
         ASSERT_TRUE(Put(env, root_ / "t", "data", false));
         ASSERT_FALSE(env.RenameFile(root_ / "t", root_ / "new"));
         ASSERT_FALSE(env.SyncDir(root_));
       },
       {"new", "old"},
       {{"new", ""}}},
      {"replaced in place and not flushed: the old content",
       [&](FaultInjectionEnv& env) {
         ASSERT_TRUE(Put(env, root_ / "old", "newer", false));
       },
       {"old"},
       {{"old", "flushed before"}}},
      {"removed, directory not flushed: back again",
       [&](FaultInjectionEnv& env) { ASSERT_FALSE(env.Remove(root_ / "old")); },
       {"old"},
       {{"old", "flushed before"}}},
      {"removed and flushed: gone",
       [&](FaultInjectionEnv& env) {
         ASSERT_FALSE(env.Remove(root_ / "old"));
         ASSERT_FALSE(env.SyncDir(root_));
       },
       {},
       {}},
      {"a flushed file in a new directory whose parent was not flushed",
       [&](FaultInjectionEnv& env) {
         ASSERT_FALSE(env.CreateDirs(root_ / "d/e"));
         ASSERT_TRUE(Put(env, root_ / "d/e/f", "data"));
         ASSERT_FALSE(env.SyncDir(root_ / "d/e"));
         ASSERT_FALSE(env.SyncDir(root_ / "d"));
       },
       {"old"},
       {}},
      {"appended data is never flushed",
       [&](FaultInjectionEnv& env) {
         ASSERT_FALSE(env.AppendFile(root_ / "old", " and more", 0644));
       },
       {"old"},
       {{"old", "flushed before"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : Names(root_)) fs::remove_all(root_ / name);
    WriteFile(root_ / "old", "flushed before");
    FaultInjectionEnv env(platform::Env::Default(), root_);
    c.steps(env);
    EXPECT_EQ(env.Crash(Keep::kFlushed, rng_), std::vector<std::string>{});
    EXPECT_EQ(Names(root_), c.names);
    for (const auto& [name, content] : c.content) {
      EXPECT_EQ(ReadFile(root_ / name), content) << name;
    }
  }
}

// Between flushes a crash may keep some changes: over many crashes a rename
// is seen both undone and done, never half (both names or neither), and
// unflushed data is always a prefix of what was written.
TEST_F(FaultEnvTest, CrashMayKeepSomeChangesInOrder) {
  const std::string data = "0123456789";
  std::set<std::vector<std::string>> outcomes;
  std::set<size_t> lengths;
  for (int i = 0; i < 200; ++i) {
    for (const auto& name : Names(root_)) fs::remove_all(root_ / name);
    FaultInjectionEnv env(platform::Env::Default(), root_);
    ASSERT_TRUE(Put(env, root_ / "t", "flushed"));
    ASSERT_FALSE(env.SyncDir(root_));
    ASSERT_FALSE(env.RenameFile(root_ / "t", root_ / "new"));
    ASSERT_TRUE(Put(env, root_ / "w", data, false));
    EXPECT_TRUE(env.Crash(Keep::kSome, rng_).empty());
    std::vector<std::string> names = Names(root_);
    outcomes.insert(names);
    bool renamed = fs::exists(root_ / "new");
    EXPECT_NE(renamed, fs::exists(root_ / "t"));
    EXPECT_EQ(ReadFile(root_ / (renamed ? "new" : "t")), "flushed");
    if (fs::exists(root_ / "w")) {
      std::string got = ReadFile(root_ / "w");
      EXPECT_TRUE(data.starts_with(got)) << got;
      lengths.insert(got.size());
    }
  }
  EXPECT_EQ(outcomes.size(), 3u);  // t; new; new and w
  EXPECT_TRUE(lengths.contains(0));
  EXPECT_TRUE(lengths.contains(data.size()));
}

TEST_F(FaultEnvTest, FrozenDiskRefusesEveryLaterChange) {
  FaultInjectionEnv env(platform::Env::Default(), root_);
  env.FreezeAt(3);
  ASSERT_FALSE(env.CreateDirs(root_ / "d"));                 // 1
  auto [file, err] = env.StageFile(root_ / "d/f", "x", {});  // 2
  ASSERT_FALSE(err);
  EXPECT_TRUE(file->Sync().text().ends_with("simulated power loss"));  // 3
  EXPECT_TRUE(env.Frozen());
  EXPECT_TRUE(env.Remove(root_ / "old"));  // 4
  EXPECT_TRUE(fs::exists(root_ / "old"));  // nothing happened
  EXPECT_EQ(env.Operations(), 4);
  EXPECT_TRUE(env.Crash(Keep::kSome, rng_).empty());
  EXPECT_FALSE(env.Frozen());
  EXPECT_EQ(env.Operations(), 0);

  // A single failure: the operations after it go on working.
  env.FailOnce(2);
  EXPECT_FALSE(env.CreateDirs(root_ / "e"));
  EXPECT_TRUE(env.SyncDir(root_));
  EXPECT_FALSE(env.SyncDir(root_));
  EXPECT_FALSE(env.Frozen());
  // A killed process: the next one goes on, and what was not flushed is
  // still there until a crash.
  ASSERT_TRUE(Put(env, root_ / "k", "kept in memory", false));
  env.FreezeAt(env.Operations() + 1);
  EXPECT_TRUE(env.CreateDirs(root_ / "h"));
  env.Thaw();
  EXPECT_FALSE(env.CreateDirs(root_ / "h"));
  EXPECT_EQ(ReadFile(root_ / "k"), "kept in memory");
  // A file staged before a crash cannot be flushed after it.
  auto [stale, serr] = env.StageFile(root_ / "g", "x", {});
  ASSERT_FALSE(serr);
  env.Crash(Keep::kFlushed, rng_);
  EXPECT_TRUE(stale->Sync());
}

TEST_F(FaultEnvTest, ReportsChangesMadeWithoutTheEnv) {
  FaultInjectionEnv env(platform::Env::Default(), root_);
  WriteFile(root_ / "sneaky", "x");
  WriteFile(root_ / "old", "changed");
  std::vector<std::string> diffs = env.Crash(Keep::kSome, rng_);
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_TRUE(diffs[0].starts_with("written without the Env: ")) << diffs[0];
  EXPECT_TRUE(diffs[1].starts_with("made without the Env: ")) << diffs[1];
  // Unknown to the model, so not kept.
  EXPECT_EQ(Names(root_), std::vector<std::string>{"old"});
  EXPECT_EQ(ReadFile(root_ / "old"), "flushed before");
}

}  // namespace
}  // namespace test_util
