// Durable file writes through the platform's Env: content, mode,
// replacement, files staged as a group, and failures that leave no file
// behind under the final name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "platform/env.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_util::ReadFile;

// Tests WriteFileDurably and the Env's staging calls through the default Env, in a temporary
// directory. A durable write puts the data under a temporary name and ends with it under the final
// name, with nothing left at the temporary path. A group is staged file by file, each synced, then
// its directory synced once. Errors are errs::Error values that test false on success.
class DurableFileTest : public ::testing::Test {
 protected:
  test_util::TempDir tmp_{"durable"};
  // Must follow tmp_, since members are initialised in declaration order and dir_ reads
  // tmp_.path().
  fs::path dir_ = tmp_.path();
  Env* env_ = Env::Default();
};

TEST_F(DurableFileTest, WritesRenamesAndReplaces) {
  // The length form keeps the embedded NUL, so all five bytes must come back.
  std::string data("a\0b\nc", 5);
  ASSERT_FALSE(WriteFileDurably(env_, dir_ / "t1", dir_ / "f", data));
  EXPECT_EQ(ReadFile(dir_ / "f"), data);
  EXPECT_FALSE(fs::exists(dir_ / "t1"));
  // With no mode given, the file gets 0644.
  EXPECT_EQ(fs::status(dir_ / "f").permissions() & fs::perms::all,
            fs::perms(0644));
  ASSERT_FALSE(WriteFileDurably(env_, dir_ / "t2", dir_ / "f", "new"));
  EXPECT_EQ(ReadFile(dir_ / "f"), "new");
}

TEST_F(DurableFileTest, AGivenModeIsSetExactly) {
  // Neither the umask nor a leftover temporary file may widen or narrow it.
  std::ofstream(dir_ / "t") << "old";
  fs::permissions(dir_ / "t", fs::perms(0666));
  // The mask is put back before the assert, so a failed write cannot leave it changed for later
  // tests.
  mode_t old_mask = umask(077);
  errs::Error err = WriteFileDurably(env_, dir_ / "t", dir_ / "f", "x", 0640);
  umask(old_mask);
  ASSERT_FALSE(err);
  EXPECT_EQ(fs::status(dir_ / "f").permissions() & fs::perms::all,
            fs::perms(0640));
}

TEST_F(DurableFileTest, StagedFilesOfAGroup) {
  std::vector<std::unique_ptr<StagedFile>> files;
  for (int i = 0; i < 3; ++i) {
    auto [f, err] =
        env_->StageFile(dir_ / ("t" + std::to_string(i)),
                        std::string(1000 * (i + 1), 'x'), std::nullopt);
    ASSERT_FALSE(err);
    files.push_back(std::move(f));
  }
  for (auto& f : files) EXPECT_FALSE(f->Sync());
  // Sync closes the file, so a second Sync reports an error.
  EXPECT_TRUE(files[0]->Sync());  // already closed
  // Sizes are 1000 * (i + 1), so t2, with i = 2, holds 3000 bytes.
  EXPECT_EQ(ReadFile(dir_ / "t2").size(), 3000u);
  EXPECT_FALSE(env_->SyncDir(dir_));
}

TEST_F(DurableFileTest, FailuresLeaveNoFinalFile) {
  fs::create_directory(dir_ / "taken");
  // A directory holds the temporary name, so no temporary file can be made there.
  EXPECT_TRUE(WriteFileDurably(env_, dir_ / "taken", dir_ / "f", "x"));
  EXPECT_TRUE(WriteFileDurably(env_, dir_ / "missing" / "t",
                               dir_ / "missing" / "f", "x"));
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  EXPECT_FALSE(fs::exists(dir_ / "taken" / "f"));
  EXPECT_TRUE(env_->SyncDir(dir_ / "missing"));
  EXPECT_TRUE(env_->RenameFile(dir_ / "nothing", dir_ / "g"));
}

}  // namespace
}  // namespace platform
