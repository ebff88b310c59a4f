// The default Env's file operations, and the wrapper seam: a wrapped Env
// that fails one operation makes the durable write fail without leaving a
// file behind.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "test_util/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class EnvTest : public ::testing::Test {
 protected:
  Env* env_ = Env::Default();
  test_util::TempDir tmp_{"env"};
  fs::path dir_ = tmp_.path();
};

TEST_F(EnvTest, DurableWriteReadsBackWithItsMode) {
  std::string data("a\0b\nc", 5);
  ASSERT_FALSE(WriteFileDurably(env_, dir_ / "t", dir_ / "f", data, 0600));
  auto [text, err] = env_->ReadFile(dir_ / "f", 100);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(text, data);
  auto [info, serr] = env_->Stat(dir_ / "f");
  ASSERT_FALSE(serr);
  EXPECT_TRUE(info.exists);
  EXPECT_FALSE(info.isDir);
#ifndef _WIN32  // Windows files take their rights from their directory
  EXPECT_EQ(info.mode, 0600u);
#endif
  EXPECT_FALSE(fs::exists(dir_ / "t"));
}

#ifndef _WIN32  // Windows: access lists, env_win_test
// A file written over keeps the mode someone gave the file it replaces; a
// new one gets the mode asked for.
// A replacement keeps what an administrator narrowed, but is never opened
// wider than the mode a new file gets (a file made by hand under umask 022
// does not keep the password readable by all).
TEST_F(EnvTest, AReplacementKeepsANarrowerModeButNeverAWider) {
  ASSERT_FALSE(WriteFileReplacing(env_, dir_ / "t", dir_ / "f", "1", 0600));
  EXPECT_EQ(env_->Stat(dir_ / "f").first.mode, 0600u);
  struct Case {
    unsigned before, after;
  } cases[] = {{0400, 0400}, {0640, 0600}, {0644, 0600}, {0666, 0600}};
  for (const auto& c : cases) {
    fs::permissions(dir_ / "f", fs::perms(c.before));
    ASSERT_FALSE(WriteFileReplacing(env_, dir_ / "t", dir_ / "f", "2", 0600));
    EXPECT_EQ(env_->Stat(dir_ / "f").first.mode, c.after)
        << std::oct << c.before;
  }
  EXPECT_EQ(env_->ReadFile(dir_ / "f", 10).first, "2");
}

TEST_F(EnvTest, OthersMayWriteWhereTheWriteBitForAllIsSet) {
  ASSERT_FALSE(env_->CreatePrivateDir(dir_ / "d"));
  for (unsigned mode : {0700u, 0755u, 0775u, 0777u, 01777u}) {
    fs::permissions(dir_ / "d", fs::perms(mode));
    auto [who, err] = env_->WritableByOthers(dir_ / "d");
    ASSERT_FALSE(err) << err.text();
    std::vector<std::string> want;
    if (mode & 0002) want = {"others"};
    EXPECT_EQ(who, want) << std::oct << mode;
  }
}
#endif

TEST_F(EnvTest, ReadFileRefusesMoreThanItsCap) {
  ASSERT_FALSE(env_->AppendFile(dir_ / "f", "12345", 0640));
  EXPECT_FALSE(env_->ReadFile(dir_ / "f", 5).second);
  auto [text, err] = env_->ReadFile(dir_ / "f", 4);
  EXPECT_TRUE(err);
  EXPECT_EQ(text, "");
}

TEST_F(EnvTest, ListStatRemoveAndCreate) {
  ASSERT_FALSE(env_->CreateDirs(dir_ / "a" / "b"));
  ASSERT_FALSE(env_->CreateDirs(dir_ / "a" / "b"));  // exists: no error
  ASSERT_FALSE(env_->AppendFile(dir_ / "a" / "x", "1", 0640));
  ASSERT_FALSE(env_->AppendFile(dir_ / "a" / "x", "2", 0640));
  auto [entries, err] = env_->ListDir(dir_ / "a");
  ASSERT_FALSE(err);
  std::sort(entries.begin(), entries.end(),
            [](auto& l, auto& r) { return l.name < r.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "b");
  EXPECT_TRUE(entries[0].isDir);
  EXPECT_EQ(entries[1].name, "x");
  EXPECT_FALSE(entries[1].isDir);
  EXPECT_EQ(env_->ReadFile(dir_ / "a" / "x", 10).first, "12");

  EXPECT_FALSE(env_->Remove(dir_ / "a" / "x"));
  EXPECT_FALSE(env_->Remove(dir_ / "a" / "x"));  // gone: no error
  EXPECT_FALSE(env_->Stat(dir_ / "a" / "x").first.exists);
  EXPECT_TRUE(env_->ListDir(dir_ / "missing").second);
  // A file in the way of a directory is an error, not a silent success.
  ASSERT_FALSE(env_->AppendFile(dir_ / "file", "", 0640));
  EXPECT_TRUE(env_->CreateDirs(dir_ / "file"));
}

// Fails the directory flush, as a disk that went away would.
class FailingDirSync : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  errs::Error SyncDir(const fs::path& dir) override {
    return errs::Error("fsync " + dir.string() + ": I/O error");
  }
};

TEST_F(EnvTest, AFailingStepFailsTheWriteAndLeavesNoTemporaryFile) {
  FailingDirSync env(env_);
  errs::Error err = WriteFileDurably(&env, dir_ / "t", dir_ / "f", "data");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("I/O error"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  // A rename into a missing directory fails before anything is renamed.
  err = WriteFileDurably(env_, dir_ / "t", dir_ / "no" / "f", "data");
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(dir_ / "t"));
}

TEST_F(EnvTest, ProgramFileFindsTheRunningExecutableForABareName) {
  EXPECT_EQ(env_->ProgramFile("./x/prog"), fs::path("./x/prog"));
  fs::path self = env_->ProgramFile("env_test");
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.stem(), "env_test");  // env_test.exe on Windows
}

TEST_F(EnvTest, FormatsLocalTime) {
  // 2026-12-16 12:00 UTC is that day in every time zone but the farthest.
  std::string day = FormatLocalTime(env_, 1797422400, "%Y%m%d");
  EXPECT_TRUE(day == "20261216" || day == "20261217" || day == "20261215")
      << day;
}

// A file lock keeps every other holder out, the process's own second try
// included, and says who holds it; the holder's end frees it at once.
// (tests/kv_hl7socket/data_lock_test.cc: two processes and kill -9.)
TEST(EnvLockTest, ExclusiveUntilReleasedAndSaysWhoHoldsIt) {
  test_util::TempDir tmp("envlock");
  Env* env = Env::Default();
  const fs::path file = tmp.path() / "x.lock";
  EXPECT_EQ(env->LockHolder(file).first, std::nullopt);  // no file yet

  auto [lock, err] = env->LockFile(file);
  ASSERT_FALSE(err) << err.text();
  const std::string pid = std::to_string(env->ProcessId());
  EXPECT_EQ(env->LockHolder(file).first, env->ProcessId());

  auto [second, busy] = env->LockFile(file);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(busy.kind(), errs::Kind::kBusy);
  EXPECT_NE(busy.text().find("locked by process " + pid), std::string::npos)
      << busy.text();
  // Looking did not take it: the holder still has it.
  EXPECT_EQ(env->LockHolder(file).first, env->ProcessId());

  lock.reset();
  EXPECT_EQ(env->LockHolder(file).first, std::nullopt);
  auto [again, againErr] = env->LockFile(file);
  EXPECT_FALSE(againErr) << againErr.text();
  EXPECT_NE(again, nullptr);
}

#ifndef _WIN32
// The directory's own lock keeps every other holder out whatever happens to
// the files in it, and goes with its holder.
TEST(EnvLockTest, DirectoryLockIsExclusiveUntilReleased) {
  test_util::TempDir tmp("envdirlock");
  Env* env = Env::Default();
  auto [lock, err] = env->LockDir(tmp.path());
  ASSERT_FALSE(err) << err.text();
  auto [second, busy] = env->LockDir(tmp.path());
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(busy.kind(), errs::Kind::kBusy);
  lock.reset();
  auto [again, againErr] = env->LockDir(tmp.path());
  EXPECT_FALSE(againErr) << againErr.text();
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(env->LockDir(tmp.path() / "missing").second);
}
#endif

}  // namespace
}  // namespace platform
