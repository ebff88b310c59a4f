// What the Windows Env adds to the shared Env tests: files that another
// program holds open, UTF-8 names, and what Stat makes of Windows' file
// attributes and times.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/utf8_path.h"
#include "test_util/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class EnvWinTest : public ::testing::Test {
 protected:
  // Opens path for reading the way another program might; shareDelete says
  // whether it lets others rename or remove the file meanwhile.
  static HANDLE OpenReader(const fs::path& path, bool shareDelete) {
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (shareDelete) share |= FILE_SHARE_DELETE;
    return ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  Env* env_ = Env::Default();
  test_util::TempDir tmp_{"env_win"};
  fs::path dir_ = tmp_.path();
};

TEST_F(EnvWinTest, AReaderThatSharesDeleteDoesNotBlockRemove) {
  ASSERT_FALSE(env_->AppendFile(dir_ / "f", "old", 0644));
  HANDLE reader = OpenReader(dir_ / "f", true);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(env_->Remove(dir_ / "f"));
  ::CloseHandle(reader);
  EXPECT_FALSE(env_->Stat(dir_ / "f").first.exists);
}

TEST_F(EnvWinTest, AReaderThatKeepsAFileIsReportedAndNothingIsLost) {
  ASSERT_FALSE(env_->AppendFile(dir_ / "f", "old", 0644));
  ASSERT_FALSE(env_->AppendFile(dir_ / "t", "new", 0644));
  HANDLE reader = OpenReader(dir_ / "f", false);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);

  errs::Error err = env_->RenameFile(dir_ / "t", dir_ / "f");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("may hold the file open"), std::string::npos)
      << err.text();
  err = env_->Remove(dir_ / "f");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("may hold the file open"), std::string::npos)
      << err.text();
  ::CloseHandle(reader);
  EXPECT_EQ(env_->ReadFile(dir_ / "f", 10).first, "old");
  EXPECT_EQ(env_->ReadFile(dir_ / "t", 10).first, "new");
}

TEST_F(EnvWinTest, ARenameWaitsForAReaderThatLetsGoSoon) {
  ASSERT_FALSE(env_->AppendFile(dir_ / "f", "old", 0644));
  HANDLE reader = OpenReader(dir_ / "f", false);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread closer([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::CloseHandle(reader);
  });
  errs::Error err = WriteFileDurably(env_, dir_ / "t", dir_ / "f", "new");
  closer.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(env_->ReadFile(dir_ / "f", 10).first, "new");
}

TEST_F(EnvWinTest, NamesAreUtf8) {
  const char kName[] =
      "\xc3\x84rzte-s\xc3\xbc"
      "d";  // Ärzte-süd
  fs::path name(u8"\u00c4rzte-s\u00fcd");
  ASSERT_FALSE(env_->CreateDirs(dir_ / name / "x"));
  auto [entries, err] = env_->ListDir(dir_);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, kName);
  EXPECT_TRUE(entries[0].isDir);
  // Error texts name the path in UTF-8 too.
  err = env_->ListDir(dir_ / name / "missing").second;
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(kName), std::string::npos) << err.text();
}

// Text in UTF-8 (a program path from the command line, a spool path handed
// to the upload) names the same file as the path it came from, whatever its
// characters: a char path would go through the ANSI code page instead.
TEST_F(EnvWinTest, Utf8TextAndPathsNameTheSameFile) {
  const char* const kNames[] = {
      "plain",
      "\xc3\x84rzte s\xc3\xbc"
      "d",                                          // Ärzte süd
      "\xce\xa9\xce\xbc \xe6\xa4\x9c\xe6\x9f\xbb",  // Ωμ 検査
      "\xf0\x9f\x8f\xa5",  // a hospital sign, outside the BMP
  };
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const fs::path file = dir_ / PathFromUtf8(name) / "msg000000001";
    ASSERT_FALSE(env_->CreateDirs(file.parent_path()));
    ASSERT_FALSE(env_->AppendFile(file, name, 0644));
    const std::string text = Utf8OfPath(file);
    EXPECT_EQ(PathFromUtf8(text), file);
    EXPECT_NE(text.find(name), std::string::npos);
    std::FILE* f = OpenFileForReading(PathFromUtf8(text));
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), name);
  }
  auto [entries, err] = env_->ListDir(dir_);
  ASSERT_FALSE(err) << err.text();
  std::vector<std::string> listed;
  for (const auto& e : entries) listed.push_back(e.name);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want(std::begin(kNames), std::end(kNames));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

TEST_F(EnvWinTest, StatMapsAttributesAndTime) {
  ASSERT_FALSE(env_->AppendFile(dir_ / "f", "1", 0644));
  auto [info, err] = env_->Stat(dir_ / "f");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(info.mode, 0666u);
  auto age = env_->Now() - info.modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));

  ASSERT_TRUE(
      ::SetFileAttributesW((dir_ / "f").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(env_->Stat(dir_ / "f").first.mode, 0444u);
  // Removing a file is up to its directory, as on POSIX systems.
  EXPECT_FALSE(env_->Remove(dir_ / "f"));
  EXPECT_FALSE(env_->Stat(dir_ / "f").first.exists);
  EXPECT_EQ(env_->Stat(dir_).first.mode, 0777u);
}

}  // namespace
}  // namespace platform
