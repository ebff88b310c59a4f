// What the Windows Env adds to the shared Env tests: files that another
// program holds open, UTF-8 names, what Stat makes of Windows' file
// attributes and times, and the access lists of the data directory and of
// files written over. Access lists are read back through the system's own
// calls. Wine keeps no access list of its own: it shows one made from the
// Unix mode it set (the user, the system and Everyone), so there only the
// part of a list that reaches the mode can be told apart; a system that
// keeps the list as given is checked whole.
#include <gtest/gtest.h>
#include <windows.h>
// Needs windows.h first.
#include <sddl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/in_use.h"
#include "platform/local_time.h"
#include "platform/utf8_path.h"
#include "platform/win32/access.h"
#include "platform/win32/text.h"
#include "test_util/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The string form of the user this process runs as.
std::string CurrentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buf[256];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::string out = win32::Narrow(text);
  ::LocalFree(text);
  return out;
}

bool RunsAsAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  EXPECT_TRUE(
      ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));
  EXPECT_TRUE(::CheckTokenMembership(nullptr, sid, &member));
  return member;
}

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

// The Env answers a file another program holds at once, with kInUse, and
// leaves the waiting to its caller, which outlasts a holder that lets go
// after a moment: a reader that does not share delete access, and a file
// whose removal waits for a reader that does.
TEST_F(EnvWinTest, AHeldFileIsInUseUntilItsHolderLetsGo) {
  ASSERT_FALSE(env_->AppendFile(dir_ / "f", "old", 0644));
  ASSERT_FALSE(env_->AppendFile(dir_ / "t", "new", 0644));
  HANDLE reader = OpenReader(dir_ / "f", false);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  errs::Error err = env_->RenameFile(dir_ / "t", dir_ / "f");
  EXPECT_EQ(err.kind(), errs::Kind::kInUse) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(200));
  EXPECT_EQ(env_->Remove(dir_ / "f").kind(), errs::Kind::kInUse);

  std::thread closer([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(reader);
  });
  err = RetryWhileInUse(
      InUseBackOff(), [&] { return env_->RenameFile(dir_ / "t", dir_ / "f"); });
  closer.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(env_->ReadFile(dir_ / "f", 10).first, "new");

  // Removed while a reader that shares delete access still has it open:
  // the name stays, pending deletion, until the reader lets go.
  HANDLE sharing = OpenReader(dir_ / "f", true);
  ASSERT_NE(sharing, INVALID_HANDLE_VALUE);
  ASSERT_FALSE(env_->Remove(dir_ / "f"));
  auto [file, openErr] = env_->OpenSequentialFile(dir_ / "f");
  // Wine opens a file pending deletion as if it were not; Windows refuses.
  if (openErr) {
    EXPECT_EQ(openErr.kind(), errs::Kind::kInUse) << openErr.text();
    err = env_->StageFile(dir_ / "f", "again", std::nullopt).second;
    EXPECT_EQ(err.kind(), errs::Kind::kInUse) << err.text();
  }
  file.reset();
  ::CloseHandle(sharing);
  EXPECT_FALSE(env_->Stat(dir_ / "f").first.exists);
}

// A replacing rename clears a read-only target's attribute, with or
// without the flush.
TEST_F(EnvWinTest, ARenameReplacesAReadOnlyFile) {
  auto readOnly = [&](const fs::path& p) {
    ASSERT_FALSE(env_->AppendFile(p, "old", 0644));
    ASSERT_TRUE(::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
  };
  errs::Error err;

  struct Case {
    const char* name;
    errs::Error (Env::*rename)(const fs::path&, const fs::path&);
  } cases[] = {{"flushed", &Env::RenameFile},
               {"unflushed", &Env::RenameFileUnflushed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = dir_ / c.name;
    readOnly(to);
    ASSERT_FALSE(env_->AppendFile(dir_ / "t", "new", 0644));
    err = (env_->*c.rename)(dir_ / "t", to);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(env_->ReadFile(to, 10).first, "new");
    EXPECT_FALSE(env_->Stat(dir_ / "t").first.exists);
  }
}

// The durable rename works through the file's own handle: a long name, a
// name in another directory and a name with characters of any script.
TEST_F(EnvWinTest, ADurableRenameReachesEveryKindOfName) {
  const fs::path other = dir_ / "other";
  ASSERT_FALSE(env_->CreateDirs(other));
  const fs::path targets[] = {
      other / "f", dir_ / std::wstring(L"\u00fc\u03a9\u691c"),
      dir_ / std::wstring(200, L'd') / std::wstring(100, L'f')};
  ASSERT_FALSE(env_->CreateDirs(targets[2].parent_path()));
  for (const fs::path& to : targets) {
    ASSERT_FALSE(env_->AppendFile(dir_ / "t", "new", 0644));
    errs::Error err = env_->RenameFile(dir_ / "t", to);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(env_->ReadFile(to, 10).first, "new");
  }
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
    auto [read, readErr] = env_->ReadFile(PathFromUtf8(text), 64);
    ASSERT_FALSE(readErr) << readErr.text();
    EXPECT_EQ(read, name);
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

// Paths longer than the 260 characters of the old Windows limit: a data
// directory deep in a share, a port directory below it. They go to the
// system in the extended form (Wine takes long paths either way: a real
// host shows the limit).
TEST_F(EnvWinTest, PathsLongerThanTheOldLimitWork) {
  fs::path deep = dir_;
  while (deep.native().size() < 300) deep /= std::wstring(40, L'd');
  const fs::path file = deep / L"msg000000001";
  ASSERT_GT(file.native().size(), 300u);
  ASSERT_FALSE(env_->CreateDirs(deep));
  ASSERT_FALSE(env_->CreatePrivateDir(deep / L"private"));
  ASSERT_FALSE(WriteFileDurably(env_, deep / L"tmp_1", file, "MSH|1"));
  EXPECT_EQ(env_->ReadFile(file, 100).first, "MSH|1");
  auto [seq, seq_err] = env_->OpenSequentialFile(file);
  ASSERT_FALSE(seq_err) << seq_err.text();
  EXPECT_EQ(seq->Size().first, 5u);
  seq.reset();  // a file open is only marked for removal
  ASSERT_FALSE(env_->AppendFile(deep / L"log", "a", 0644));
  ASSERT_FALSE(WriteFileReplacing(env_, deep / L"t", deep / L"log", "b", 0600));
  auto [entries, list_err] = env_->ListDir(deep);
  ASSERT_FALSE(list_err) << list_err.text();
  EXPECT_EQ(entries.size(), 3u);
  auto [info, stat_err] = env_->Stat(file);
  ASSERT_FALSE(stat_err) << stat_err.text();
  EXPECT_TRUE(info.exists);
  auto [lock, lock_err] = env_->LockFile(deep / L"kv.lock");
  ASSERT_FALSE(lock_err) << lock_err.text();
  lock.reset();
  EXPECT_FALSE(env_->Remove(file));
  EXPECT_FALSE(env_->Stat(file).first.exists);
}

// A descriptor from its SDDL text, where $U stands for the user this test
// runs as.
win32::SecurityDescriptor Sddl(std::string text) {
  const std::string user = CurrentUser();
  for (size_t at; (at = text.find("$U")) != std::string::npos;) {
    text.replace(at, 2, user);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      win32::Widen(text).c_str(), SDDL_REVISION_1, &sd, nullptr))
      << text;
  return win32::SecurityDescriptor(sd);
}

// The entries of path's list that allow sid something, or-ed together.
uint32_t Allowed(const fs::path& path, const std::string& sid) {
  auto [list, err] = win32::ReadAccess(path);
  EXPECT_FALSE(err) << err.text();
  uint32_t mask = 0;
  for (const auto& e : list.entries) {
    if (e.allow && e.sid == sid) mask |= e.mask;
  }
  return mask;
}

const std::string kEveryone = win32::WellKnownSid(WinWorldSid);
const std::string kUsers = win32::WellKnownSid(WinBuiltinUsersSid);
const std::string kAuthenticated = win32::WellKnownSid(WinAuthenticatedUserSid);
const std::string kSystem = win32::WellKnownSid(WinLocalSystemSid);
const std::string kAdmins = win32::WellKnownSid(WinBuiltinAdministratorsSid);

// What the system is handed for the data directory: protected, and full
// control for the system, the administrators and this process's user when
// it is not an administrator, all inherited by what it holds.
TEST(PrivateAccessTest, TheDirectoryListIsProtectedAndNamesOnlyTheGateway) {
  auto [sd, err] = win32::PrivateDirDescriptor();
  ASSERT_FALSE(err) << err.text();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd.get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(
      ::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  std::vector<std::string> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, DWORD{FILE_ALL_ACCESS});
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(&ace->SidStart, &text));
    sids.push_back(win32::Narrow(text));
    ::LocalFree(text);
  }
  // An administrator's own account gets no entry: it would outlive their
  // membership of the administrators.
  std::vector<std::string> want = {kSystem, kAdmins};
  if (!RunsAsAdministrator()) want.push_back(CurrentUser());
  EXPECT_EQ(sids, want);
}

TEST_F(EnvWinTest, APrivateDirectoryIsClosedToOrdinaryUsers) {
  // A new directory, and one that was made open (as one beside the program
  // in a folder users may read).
  const fs::path made = dir_ / "made" / "mllp";
  const fs::path open = dir_ / "open";
  {
    win32::SecurityDescriptor sd =
        Sddl("D:(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)(A;OICI;FRFX;;;WD)");
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    ASSERT_TRUE(::CreateDirectoryW(open.c_str(), &sa));
  }
  ASSERT_NE(Allowed(open, kEveryone), 0u) << "the open directory is not open";
  for (const fs::path& dir : {made, open}) {
    SCOPED_TRACE(win32::PathText(dir));
    errs::Error err = env_->CreatePrivateDir(dir);
    auto [list, read_err] = win32::ReadAccess(dir);
    ASSERT_FALSE(read_err) << read_err.text();
    // Wine sets no list on a directory that exists: Windows does.
    const bool keeps_lists = list.isProtected;
    if (dir == open && !keeps_lists) continue;
    EXPECT_FALSE(err) << err.text();
    for (const auto& sid : {kEveryone, kUsers, kAuthenticated}) {
      EXPECT_EQ(Allowed(dir, sid), 0u) << sid;
    }
    // An administrator is covered by the administrators' entry; a list
    // made from the mode (Wine) names the owner.
    const std::string holder =
        keeps_lists && RunsAsAdministrator() ? kAdmins : CurrentUser();
    EXPECT_EQ(Allowed(dir, holder) & FILE_ALL_ACCESS, DWORD{FILE_ALL_ACCESS});
    EXPECT_TRUE(env_->WritableByOthers(dir).first.empty());
    if (!keeps_lists) {
      std::printf("this system keeps no access lists; the mode shows it\n");
      continue;
    }
    for (const auto& sid : {kSystem, kAdmins}) {
      EXPECT_EQ(Allowed(dir, sid) & FILE_ALL_ACCESS, DWORD{FILE_ALL_ACCESS});
    }
    // Files made inside inherit it (Wine gives them the umask's mode).
    ASSERT_FALSE(env_->AppendFile(dir / "conninfo.json", "{}", 0600));
    EXPECT_EQ(Allowed(dir / "conninfo.json", kEveryone), 0u);
  }
  // One an administrator protected with a list of their own stays as it is.
  const fs::path chosen = dir_ / "chosen";
  {
    win32::SecurityDescriptor sd =
        Sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)(A;OICI;FR;;;WD)");
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    ASSERT_TRUE(::CreateDirectoryW(chosen.c_str(), &sa));
  }
  if (win32::ReadAccess(chosen).first.isProtected) {
    EXPECT_FALSE(env_->CreatePrivateDir(chosen));
    EXPECT_NE(Allowed(chosen, kEveryone), 0u);
  }
}

// The settings file written over keeps the list its file had, whatever the
// directory would give a new file: an administrator's choice survives the
// save. A file written for the first time takes the directory's.
TEST_F(EnvWinTest, AReplacementKeepsTheListOfTheFileItReplaces) {
  struct Case {
    const char* name;
    const char* dir_sddl;   // the directory's list
    const char* file_sddl;  // the replaced file's; none: a new file
    bool everyone_reads;    // afterwards
  } cases[] = {
      {"opened by an administrator", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)",
       "D:P(A;;FA;;;SY)(A;;FA;;;$U)(A;;FR;;;WD)", true},
      {"closed in an open directory",
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)(A;OICI;FR;;;WD)",
       "D:P(A;;FA;;;SY)(A;;FA;;;$U)", false},
      {"new in a private directory", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)",
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    win32::SecurityDescriptor dir_sd = Sddl(c.dir_sddl);
    SECURITY_ATTRIBUTES dir_sa{sizeof dir_sa, dir_sd.get(), FALSE};
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), &dir_sa));
    const fs::path file = dir / "conninfo.json";
    if (c.file_sddl) {
      win32::SecurityDescriptor sd = Sddl(c.file_sddl);
      SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
      HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      ::CloseHandle(h);
    }
    // Wine gives a new file the umask's mode, whatever the directory's list.
    const bool keeps_lists = win32::ReadAccess(dir).first.isProtected;
    for (int save = 0; save < 2; ++save) {
      ASSERT_FALSE(WriteFileReplacing(env_, dir / ".conninfo.json.1.tmp", file,
                                      "{\"pwd\": \"x\"}", 0600));
      if (c.file_sddl || keeps_lists) {
        EXPECT_EQ(Allowed(file, kEveryone) != 0, c.everyone_reads)
            << "save " << save;
      }
      EXPECT_NE(Allowed(file, CurrentUser()), 0u);
    }
    EXPECT_EQ(env_->ReadFile(file, 100).first, "{\"pwd\": \"x\"}");
    EXPECT_FALSE(env_->Stat(dir / ".conninfo.json.1.tmp").first.exists);
  }
}

TEST_F(EnvWinTest, OrdinaryUsersWhoMayWriteAreNamed) {
  struct Case {
    const char* sddl;
    std::vector<std::string> want;
  } cases[] = {
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)", {}},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)(A;OICI;FRFX;;;WD)", {}},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)(A;OICI;FA;;;WD)", {"Everyone"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    const fs::path dir = dir_ / std::to_string(n++);
    // Set after it is made: Wine would take the umask's bits off the mode.
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
    ASSERT_TRUE(::SetFileSecurityW(dir.c_str(), DACL_SECURITY_INFORMATION,
                                   Sddl(c.sddl).get()));
    auto [who, err] = env_->WritableByOthers(dir);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(who, c.want);
  }
  // The groups by name, on lists as Windows keeps them.
  win32::AccessList list;
  list.entries = {
      {kSystem, true, FILE_ALL_ACCESS, 0},
      {kUsers, true, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, 0},
      {kUsers, true, FILE_ADD_SUBDIRECTORY, CONTAINER_INHERIT_ACE},
      {kAuthenticated, true, GENERIC_WRITE, INHERIT_ONLY_ACE},
      {kEveryone, false, FILE_ALL_ACCESS, 0},
  };
  EXPECT_EQ(win32::OthersWhoMayWrite(list), std::vector<std::string>{"Users"});
}

// At start the data directory's list and owner are read: any right of an
// ordinary users' group (one only for what it will hold, too) and an owner
// who is not the system, the administrators or the service are named.
TEST_F(EnvWinTest, ADataDirectoryOpenToOthersOrOwnedByAnotherIsNamed) {
  const std::string service = "S-1-5-80-1-2-3-4-5";
  const std::string stranger = "S-1-5-21-1-2-3-1001";
  const win32::Entry system{kSystem, true, FILE_ALL_ACCESS, 0};
  struct Case {
    const char* what;
    std::string owner;
    std::vector<win32::Entry> entries;
    std::vector<std::string> want;
  } cases[] = {
      {"private, owned by the administrators", kAdmins, {system}, {}},
      {"private, owned by the system", kSystem, {system}, {}},
      {"private, owned by the service", service, {system}, {}},
      {"a refused group",
       kAdmins,
       {system, {kEveryone, false, FILE_ALL_ACCESS, 0}},
       {}},
      {"readable by users",
       kAdmins,
       {system, {kUsers, true, FILE_GENERIC_READ, 0}},
       {"Users may access it"}},
      {"open to what it will hold",
       kSystem,
       {system,
        {kAuthenticated, true, GENERIC_READ, INHERIT_ONLY_ACE},
        {kEveryone, true, FILE_TRAVERSE, 0}},
       {"Authenticated Users may access it", "Everyone may access it"}},
      {"owned by an ordinary user",
       stranger,
       {system},
       {"its owner is " + stranger +
        ", not SYSTEM, Administrators or the service, and an owner can "
        "always change who may access it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win32::AccessList list;
    list.isProtected = true;
    list.owner = c.owner;
    list.entries = c.entries;
    EXPECT_EQ(win32::DataDirExposure(list, service), c.want);
  }
  // A directory as this system keeps it, made by this process's user (its
  // owner, or the administrators): the list is what is named. Wine keeps a
  // list as the file's mode (owner and everyone) and enforces none.
  const fs::path dir = dir_ / "data";
  ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
  ASSERT_TRUE(::SetFileSecurityW(
      dir.c_str(), DACL_SECURITY_INFORMATION,
      Sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;$U)(A;OICI;FR;;;WD)").get()));
  auto [why, err] = env_->DataDirExposure(dir);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(why, std::vector<std::string>{"Everyone may access it"});
  EXPECT_FALSE(win32::ReadAccess(dir).first.owner.empty());
}

// The local time of t as the system's zone gives it now.
std::tm SystemZoneTime(std::time_t t) {
  ULARGE_INTEGER steps;
  steps.QuadPart = (static_cast<uint64_t>(t) + 11644473600ull) * 10000000;
  FILETIME ft{steps.LowPart, steps.HighPart};
  SYSTEMTIME utc, local;
  EXPECT_TRUE(::FileTimeToSystemTime(&ft, &utc));
  EXPECT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  return tm;
}

// TZ, when set, names the zone, as on POSIX systems (the tests rely on it).
// Without it the local time is the system's zone as it is at each call: the
// C library reads a zone once and keeps it, so a zone changed while the
// service runs would never reach the log. Wine cannot change the system's
// zone under a running program; the C library's kept zone going stale when
// TZ goes shows the same.
TEST(LocalTimeWinTest, WithoutTzTheSystemsZoneAsItIsNowHolds) {
  EXPECT_FALSE(LocalTimeFromTzVariable(nullptr));
  EXPECT_FALSE(LocalTimeFromTzVariable(""));
  EXPECT_TRUE(LocalTimeFromTzVariable("UTC0"));

  std::optional<std::string> old;
  if (const char* tz = std::getenv("TZ")) old = tz;
  const std::time_t kTimes[] = {1719835200,   // 2024-07-01 12:00 UTC
                                1704110400};  // 2024-01-01 12:00 UTC
  _putenv_s("TZ", "IST-5:30");
  _tzset();
  for (std::time_t t : kTimes) EXPECT_EQ(UtcOffsetOf(t), 19800);

  _putenv_s("TZ", "");  // gone, and the C library not told
  for (std::time_t t : kTimes) {
    SCOPED_TRACE(t);
    const std::tm want = SystemZoneTime(t);
    const std::tm got = LocalTimeOf(t);
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_mon, want.tm_mon);
    EXPECT_EQ(got.tm_mday, want.tm_mday);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_EQ(got.tm_min, want.tm_min);
    std::tm asUtc = want;
    EXPECT_EQ(UtcOffsetOf(t), static_cast<long>(::_mkgmtime(&asUtc) - t));
    // Day of the week and of the year as strftime needs them.
    std::tm check = got;
    ::_mkgmtime(&check);
    EXPECT_EQ(got.tm_wday, check.tm_wday);
    EXPECT_EQ(got.tm_yday, check.tm_yday);
  }
  _putenv_s("TZ", old ? old->c_str() : "");
  _tzset();
}

}  // namespace
}  // namespace platform
