// The Windows Env: files through Win32 handles with FlushFileBuffers and
// MoveFileExW, the C library's clocks and local time, and GetModuleFileNameW
// for the program's own file. Paths go to the system as UTF-16.
//
// Every file is opened sharing read, write and delete access, as files on
// POSIX systems always are, so that the gateway's own readers never stop it
// from removing a file. Windows still refuses to replace a file that anyone
// holds open, and other programs (an editor, a virus scanner) may hold a
// file without sharing delete access, or keep one that was removed open
// ("delete pending"); the call then fails with an error of kind kInUse,
// which the caller may try again (in_use.h), without waiting here. The
// files themselves are left as they were.
//
// Windows files take their access rights from the access control list they
// inherit from their directory, so the POSIX modes passed in are not
// applied; Stat reports 0444 for a read-only file, 0666 for other files and
// 0777 for directories. The data directory is kept private by its own
// protected list (access.h), and a file that replaces another is created
// with the other's list.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/in_use.h"
#include "platform/local_time.h"
#include "platform/win32/access.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::PathText;
using win32::SysPath;

// The documented request and flag of a rename through a handle that
// replaces (Windows 10 1709 on), which older headers lack.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;

// A lock byte and a file just renamed are tried this often, this far apart.
constexpr int kBriefAttempts = 10;
constexpr auto kBriefPause = std::chrono::milliseconds(50);

errs::Error SysErr(std::string_view op, const std::filesystem::path& p,
                   DWORD e) {
  return errs::Error(std::string(op) + " " + PathText(p) + ": " + ErrorText(e));
}

bool IsMissing(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
         e == ERROR_INVALID_NAME || e == ERROR_BAD_NETPATH;
}

// Another program's handle, or a removal it has not finished, holds the
// file for the moment.
bool IsInUse(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
         e == ERROR_ACCESS_DENIED;
}

// Runs op (a Win32 call that sets the last error when it returns false)
// until it succeeds, fails for a reason other than a file in use, or has
// been tried kBriefAttempts times. The last error code, or 0. Only for
// what no caller can try again: a lock the lock's own check holds for a
// moment, a file whose rename has already happened.
template <typename Op>
DWORD RetryBriefly(Op op) {
  for (int attempt = 1;; ++attempt) {
    if (op()) return 0;
    DWORD e = ::GetLastError();
    if (!IsInUse(e) || attempt == kBriefAttempts) return e;
    std::this_thread::sleep_for(kBriefPause);
  }
}

HANDLE OpenShared(const std::filesystem::path& path, DWORD access,
                  DWORD disposition) {
  return ::CreateFileW(SysPath(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether error e of a call on p means that another program holds the file:
// a sharing or lock violation, or an access denied that a look at the file
// does not confirm as a lack of rights. Access denied is also what a
// read-only file or a directory where a file is wanted gives, which no
// retry mends. A file pending deletion denies even a look at its
// attributes. Opened for deletion now, the file shows whether this account
// may touch it at all: denied again is a lack of rights; a sharing
// violation, or an open that works because the holder has let go
// meanwhile, is another program's hold.
bool HeldByAnother(DWORD e, const std::filesystem::path& p) {
  if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return true;
  if (e != ERROR_ACCESS_DENIED) return false;
  DWORD attrs = ::GetFileAttributesW(SysPath(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  if ((attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;
  }
  HANDLE h = OpenShared(p, DELETE, OPEN_EXISTING);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  return ::GetLastError() != ERROR_ACCESS_DENIED;
}

// The error of a call on p whose refusal concerns the file probed: of kind
// kInUse when another program holds it, so that the caller tries again; of
// kind kAccessDenied when the rights are missing.
errs::Error FileErrOf(std::string_view op, const std::filesystem::path& p,
                      DWORD e, const std::filesystem::path& probed) {
  errs::Error err = SysErr(op, p, e);
  if (HeldByAnother(e, probed)) {
    return errs::Error(
        errs::Kind::kInUse,
        err.text() + " (another program may hold the file open)");
  }
  if (e == ERROR_ACCESS_DENIED) {
    return errs::Error(errs::Kind::kAccessDenied, err.text());
  }
  return err;
}

errs::Error FileErr(std::string_view op, const std::filesystem::path& p,
                    DWORD e) {
  return FileErrOf(op, p, e, p);
}

// A rename is refused for the file it replaces, when there is one.
errs::Error RenameErr(const std::filesystem::path& from,
                      const std::filesystem::path& to, DWORD e) {
  const bool replaces =
      ::GetFileAttributesW(SysPath(to).c_str()) != INVALID_FILE_ATTRIBUTES;
  return FileErrOf("rename", from, e, replaces ? to : from);
}

// The name the kernel's own calls take for p: "\\??\\" before the full
// path (a share's as UNC\\server\\share).
std::wstring NtPath(const std::filesystem::path& p) {
  std::wstring full = SysPath(p);
  if (!full.starts_with(L"\\\\?\\")) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    full = (ec ? p : abs).lexically_normal().make_preferred().native();
    if (full.starts_with(L"\\\\")) full = L"UNC\\" + full.substr(2);
    return L"\\??\\" + full;
  }
  return L"\\??\\" + full.substr(4);
}

// Gives the file open as h (with DELETE access) the name to, replacing a
// file of that name: the system's error code, or 0. Systems before
// Windows 10 1709 know only the older request, which replaces as well.
DWORD RenameByHandle(HANDLE h, const std::filesystem::path& to) {
  const std::wstring name = NtPath(to);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) +
                                 name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  const DWORD size = static_cast<DWORD>(buf.size());
  // The newer request reads a DWORD of flags where the older one reads a
  // BOOLEAN (which headers for older systems declare alone).
  const DWORD flags = kRenameReplaceIfExists;
  std::memcpy(buf.data(), &flags, sizeof flags);
  if (::SetFileInformationByHandle(h, kFileRenameInfoEx, info, size)) return 0;
  const DWORD e = ::GetLastError();
  if (e != ERROR_INVALID_PARAMETER && e != ERROR_NOT_SUPPORTED &&
      e != ERROR_INVALID_FUNCTION) {
    return e;
  }
  std::fill(buf.begin(), buf.begin() + sizeof flags, 0);
  info->ReplaceIfExists = TRUE;
  if (::SetFileInformationByHandle(h, FileRenameInfo, info, size)) return 0;
  return ::GetLastError();
}

// A replacing move fails on a read-only target: its attribute goes first.
// True when there was one to clear.
bool ClearReadOnly(const std::filesystem::path& p) {
  DWORD attrs = ::GetFileAttributesW(SysPath(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) !=
          FILE_ATTRIBUTE_READONLY) {
    return false;
  }
  return ::SetFileAttributesW(SysPath(p).c_str(),
                              attrs & ~FILE_ATTRIBUTE_READONLY) != 0;
}

class WinSequentialFile : public SequentialFile {
 public:
  explicit WinSequentialFile(HANDLE h) : h_(h) {}
  ~WinSequentialFile() override { ::CloseHandle(h_); }

  std::pair<uint64_t, errs::Error> Size() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h_, &size)) {
      return {0, errs::Error(ErrorText(::GetLastError()))};
    }
    return {static_cast<uint64_t>(size.QuadPart), {}};
  }

  std::pair<size_t, errs::Error> Read(char* scratch, size_t n) override {
    size_t got = 0;
    while (got < n) {
      DWORD want = static_cast<DWORD>(
          std::min<size_t>(n - got, 1u << 30));  // DWORD-sized pieces
      DWORD r = 0;
      if (!::ReadFile(h_, scratch + got, want, &r, nullptr)) {
        return {got, errs::Error(ErrorText(::GetLastError()))};
      }
      if (r == 0) break;
      got += r;
    }
    return {got, {}};
  }

 private:
  HANDLE h_;
};

errs::Error WriteAll(HANDLE h, std::string_view data,
                     const std::filesystem::path& p) {
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(
        std::min<size_t>(data.size(), 1u << 30));  // DWORD-sized pieces
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), want, &wrote, nullptr)) {
      return SysErr("write", p, ::GetLastError());
    }
    if (wrote == 0) return SysErr("write", p, ERROR_WRITE_FAULT);
    data.remove_prefix(wrote);
  }
  return {};
}

bool IsDirectory(const std::filesystem::path& p) {
  DWORD attrs = ::GetFileAttributesW(SysPath(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// FILETIME counts 100 ns steps since 1601-01-01 UTC.
std::chrono::system_clock::time_point FromFileTime(const FILETIME& ft) {
  constexpr int64_t kSteps1601To1970 = 116444736000000000;
  int64_t steps = (static_cast<int64_t>(ft.dwHighDateTime) << 32) |
                  static_cast<int64_t>(ft.dwLowDateTime);
  using Steps = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Steps(steps - kSteps1601To1970)));
}

class WinStagedFile : public StagedFile {
 public:
  WinStagedFile(HANDLE h, std::filesystem::path path)
      : h_(h), path_(std::move(path)) {}
  ~WinStagedFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  errs::Error Sync() override {
    HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE) return errs::Error("sync: file not open");
    DWORD e = ::FlushFileBuffers(h) ? 0 : ::GetLastError();
    if (!::CloseHandle(h) && e == 0) e = ::GetLastError();
    if (e != 0) return SysErr("flush", path_, e);
    return {};
  }

 private:
  HANDLE h_;
  std::filesystem::path path_;
};

class WinJournalFile : public JournalFile {
 public:
  WinJournalFile(HANDLE h, std::filesystem::path path)
      : h_(h), path_(std::move(path)) {}
  ~WinJournalFile() override { ::CloseHandle(h_); }

  errs::Error Write(uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
      DWORD n = 0;
      if (!::WriteFile(h_, data.data(), chunk, &n, &at)) {
        return SysErr("write", path_, ::GetLastError());
      }
      data.remove_prefix(n);
      offset += n;
    }
    return {};
  }

  errs::Error Sync() override {
    if (!::FlushFileBuffers(h_))
      return SysErr("flush", path_, ::GetLastError());
    return {};
  }

 private:
  HANDLE h_;
  std::filesystem::path path_;
};

// The byte a file lock locks: far past the process id at the start of the
// file, so that anyone can read the id while the lock is held. Windows
// allows locking bytes beyond the end of a file.
constexpr DWORD kLockOffsetHigh = 0x100;

bool LockByte(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                      1, 0, &at) != 0;
}

void UnlockByte(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(h, 0, 1, 0, &at);
}

// The process id written at the start of lock file h; none when it holds
// none.
std::optional<int64_t> PidInFile(HANDLE h) {
  char buf[32];
  DWORD n = 0;
  OVERLAPPED at{};
  if (!::ReadFile(h, buf, sizeof buf - 1, &n, &at) || n == 0) {
    return std::nullopt;
  }
  buf[n] = '\0';
  char* end = nullptr;
  long long pid = std::strtoll(buf, &end, 10);
  if (end == buf || pid <= 0) return std::nullopt;
  return pid;
}

class WinFileLock : public FileLock {
 public:
  explicit WinFileLock(HANDLE h) : h_(h) {}
  ~WinFileLock() override { ::CloseHandle(h_); }  // releases the lock

 private:
  HANDLE h_;
};

class WinEnv : public Env {
 public:
  std::pair<std::unique_ptr<StagedFile>, errs::Error> StageFile(
      const std::filesystem::path& path, std::string_view data,
      std::optional<unsigned> mode) override {
    HANDLE h = OpenShared(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) {
      return {nullptr, FileErr("open", path, ::GetLastError())};
    }
    auto file = std::make_unique<WinStagedFile>(h, path);
    if (auto err = WriteAll(h, data, path)) return {nullptr, err};
    // The system's lazy writer starts writing the data back by itself; Sync
    // waits for it.
    return {std::move(file), errs::Error()};
  }

  errs::Error RenameFile(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    // Renamed through a handle of the file itself, which then flushes it:
    // that commits its metadata, the new name with it, before the call
    // returns, and needs no second open by the new name, which a program
    // that opened the fresh file meanwhile (a scanner) could refuse.
    HANDLE h = OpenShared(from, DELETE | GENERIC_WRITE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
      return FileErr("rename", from, ::GetLastError());
    }
    DWORD e = RenameByHandle(h, to);
    if (e == ERROR_ACCESS_DENIED && ClearReadOnly(to)) {
      e = RenameByHandle(h, to);
    }
    if (e != 0) {
      ::CloseHandle(h);
      return RenameErr(from, to, e);
    }
    e = ::FlushFileBuffers(h) ? 0 : ::GetLastError();
    ::CloseHandle(h);
    if (e != 0) return SysErr("flush", to, e);
    return {};
  }

  errs::Error RenameFileUnflushed(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    auto move = [&] {
      return ::MoveFileExW(SysPath(from).c_str(), SysPath(to).c_str(),
                           MOVEFILE_REPLACE_EXISTING) != 0;
    };
    if (!move()) {
      DWORD e = ::GetLastError();
      if (e == ERROR_ACCESS_DENIED && ClearReadOnly(to) && move()) return {};
      return RenameErr(from, to, e);
    }
    return {};
  }

  errs::Error SyncFile(const std::filesystem::path& path) override {
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD e = RetryBriefly([&] {
      h = OpenShared(path, GENERIC_WRITE, OPEN_EXISTING);
      return h != INVALID_HANDLE_VALUE;
    });
    if (e != 0) return FileErr("open", path, e);
    e = ::FlushFileBuffers(h) ? 0 : ::GetLastError();
    ::CloseHandle(h);
    if (e != 0) return SysErr("flush", path, e);
    return {};
  }

  std::pair<std::unique_ptr<JournalFile>, errs::Error> OpenJournalFile(
      const std::filesystem::path& path, uint64_t size) override {
    HANDLE h = OpenShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) {
      return {nullptr, SysErr("open", path, ::GetLastError())};
    }
    auto file = std::make_unique<WinJournalFile>(h, path);
    LARGE_INTEGER have{};
    if (!::GetFileSizeEx(h, &have)) {
      return {nullptr, SysErr("size", path, ::GetLastError())};
    }
    if (static_cast<uint64_t>(have.QuadPart) < size) {
      FILE_ALLOCATION_INFO alloc{};
      alloc.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
      // Allocation is a hint; the end of file below is what counts.
      ::SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc);
      LARGE_INTEGER end{};
      end.QuadPart = static_cast<LONGLONG>(size);
      if (!::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) ||
          !::SetEndOfFile(h)) {
        return {nullptr, SysErr("allocate", path, ::GetLastError())};
      }
      if (!::FlushFileBuffers(h)) {
        return {nullptr, SysErr("flush", path, ::GetLastError())};
      }
    }
    return {std::move(file), errs::Error()};
  }

  // The flush in RenameFile is what NTFS documents; other file systems a
  // data folder may lie on give no such word.
  bool RenamesKnownDurable() const override { return false; }

  errs::Error SyncDir(const std::filesystem::path& dir) override {
    // Nothing to flush: RenameFile has flushed each renamed file, which
    // commits its new name, and Windows offers no flush of a directory
    // handle. The directory must exist, as
    // on POSIX systems.
    if (::GetFileAttributesW(SysPath(dir).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return SysErr("open", dir, ::GetLastError());
    }
    return {};
  }

  errs::Error AppendFile(const std::filesystem::path& path,
                         std::string_view data, unsigned mode) override {
    // Append access alone: every write goes to the current end of file.
    HANDLE h = OpenShared(path, FILE_APPEND_DATA, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) {
      return FileErr("open", path, ::GetLastError());
    }
    errs::Error err = WriteAll(h, data, path);
    ::CloseHandle(h);
    return err;
  }

  std::pair<std::unique_ptr<SequentialFile>, errs::Error> OpenSequentialFile(
      const std::filesystem::path& path) override {
    HANDLE h = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
      return {nullptr, FileErr("open", path, ::GetLastError())};
    }
    std::unique_ptr<SequentialFile> file =
        std::make_unique<WinSequentialFile>(h);
    return {std::move(file), errs::Error()};
  }

  std::pair<std::string, errs::Error> ReadFile(
      const std::filesystem::path& path, size_t maxBytes) override {
    HANDLE h = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
      return {"", FileErr("open", path, ::GetLastError())};
    }
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        DWORD e = ::GetLastError();
        ::CloseHandle(h);
        return {"", SysErr("read", path, e)};
      }
      if (n == 0) break;
      if (out.size() + n > maxBytes) {
        ::CloseHandle(h);
        return {"", errs::Error("read " + PathText(path) + ": larger than " +
                                std::to_string(maxBytes) + " bytes")};
      }
      out.append(buf, n);
    }
    ::CloseHandle(h);
    return {std::move(out), {}};
  }

  std::pair<std::vector<DirEntry>, errs::Error> ListDir(
      const std::filesystem::path& dir) override {
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(SysPath(dir / L"*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
      return {{}, SysErr("list", dir, ::GetLastError())};
    }
    std::vector<DirEntry> out;
    do {
      std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      out.push_back({win32::Narrow(name),
                     (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(h, &found));
    DWORD e = ::GetLastError();
    ::FindClose(h);
    if (e != ERROR_NO_MORE_FILES) return {{}, SysErr("list", dir, e)};
    return {std::move(out), {}};
  }

  std::pair<FileInfo, errs::Error> Stat(
      const std::filesystem::path& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(SysPath(path).c_str(), GetFileExInfoStandard,
                                &data)) {
      DWORD e = ::GetLastError();
      if (IsMissing(e)) return {FileInfo{}, {}};
      return {FileInfo{}, SysErr("stat", path, e)};
    }
    FileInfo info;
    info.exists = true;
    info.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.mode = info.isDir                                               ? 0777
                : (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444
                                                                         : 0666;
    info.modified = FromFileTime(data.ftLastWriteTime);
    return {info, {}};
  }

  errs::Error Remove(const std::filesystem::path& path) override {
    DWORD attrs = ::GetFileAttributesW(SysPath(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      DWORD e = ::GetLastError();
      if (IsMissing(e)) return {};
      return SysErr("remove", path, e);
    }
    bool isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // As on POSIX systems, removing a file is up to its directory's rights,
    // not the file's own read-only flag.
    if (!isDir && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(SysPath(path).c_str(),
                           attrs & ~FILE_ATTRIBUTE_READONLY);
    }
    if (isDir ? ::RemoveDirectoryW(SysPath(path).c_str())
              : ::DeleteFileW(SysPath(path).c_str())) {
      return {};
    }
    DWORD e = ::GetLastError();
    if (!IsMissing(e)) return FileErr("remove", path, e);
    return {};
  }

  errs::Error CreateDirs(const std::filesystem::path& dir) override {
    if (::CreateDirectoryW(SysPath(dir).c_str(), nullptr)) return {};
    DWORD e = ::GetLastError();
    std::filesystem::path parent = dir.parent_path();
    if (e == ERROR_PATH_NOT_FOUND && !parent.empty() && parent != dir) {
      if (auto err = CreateDirs(parent)) return err;
      if (::CreateDirectoryW(SysPath(dir).c_str(), nullptr)) return {};
      e = ::GetLastError();
    }
    // Someone else may have created it meanwhile; a file in the way is an
    // error.
    if (e == ERROR_ALREADY_EXISTS && IsDirectory(dir)) return {};
    return SysErr("mkdir", dir, e);
  }

  errs::Error CreatePrivateDir(const std::filesystem::path& dir) override {
    if (IsDirectory(dir)) return win32::MakeDirPrivate(dir);
    auto [sd, err] = win32::PrivateDirDescriptor();
    if (err) return err;
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto perr = CreateDirs(parent)) return perr;
    }
    // Made with its list, so that it is never open to others for a moment.
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    if (::CreateDirectoryW(SysPath(dir).c_str(), &sa)) return {};
    DWORD e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS && IsDirectory(dir)) {
      return win32::MakeDirPrivate(dir);
    }
    return SysErr("mkdir", dir, e);
  }

  std::pair<std::unique_ptr<StagedFile>, errs::Error> StageReplacement(
      const std::filesystem::path& path, std::string_view data,
      const std::filesystem::path& like, unsigned newMode) override {
    auto [sd, err] = win32::DescriptorLike(like);
    if (err) return {nullptr, err};
    if (!sd) return StageFile(path, data, newMode);
    // A file that exists keeps its own list: this one must be new.
    if (!::DeleteFileW(SysPath(path).c_str())) {
      DWORD e = ::GetLastError();
      if (!IsMissing(e)) return {nullptr, FileErr("remove", path, e)};
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    HANDLE h =
        ::CreateFileW(SysPath(path).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return {nullptr, FileErr("open", path, ::GetLastError())};
    }
    auto file = std::make_unique<WinStagedFile>(h, path);
    if (auto werr = WriteAll(h, data, path)) return {nullptr, werr};
    return {std::move(file), errs::Error()};
  }

  std::pair<std::vector<std::string>, errs::Error> WritableByOthers(
      const std::filesystem::path& dir) override {
    auto [list, err] = win32::ReadAccess(dir);
    if (err) return {{}, err};
    return {win32::OthersWhoMayWrite(list), {}};
  }

  std::pair<std::vector<std::string>, errs::Error> DataDirExposure(
      const std::filesystem::path& dir) override {
    return win32::DataDirExposure(dir);
  }

  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::now();
  }
  std::tm LocalTime(std::time_t t) override { return LocalTimeOf(t); }

  int64_t ProcessId() override { return ::GetCurrentProcessId(); }

  std::pair<std::unique_ptr<FileLock>, errs::Error> LockFile(
      const std::filesystem::path& path) override {
    // Without FILE_SHARE_DELETE: the file cannot be deleted while it is
    // held, so a second gateway always meets its lock.
    HANDLE h =
        ::CreateFileW(SysPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return {nullptr, SysErr("open", path, ::GetLastError())};
    }
    // LockHolder locks the byte for a moment to find out whether anyone
    // holds it, so a refusal is tried again before it counts.
    DWORD e = RetryBriefly([&] { return LockByte(h); });
    if (e != 0) {
      std::optional<int64_t> holder = PidInFile(h);
      ::CloseHandle(h);
      if (!IsInUse(e)) return {nullptr, SysErr("lock", path, e)};
      return {nullptr,
              errs::Error(errs::Kind::kBusy,
                          PathText(path) + " is locked by process " +
                              (holder ? std::to_string(*holder) : "unknown"))};
    }
    std::unique_ptr<FileLock> lock = std::make_unique<WinFileLock>(h);
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    OVERLAPPED at{};
    if (!::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written,
                     &at) ||
        written != pid.size()) {
      return {nullptr, SysErr("write", path, ::GetLastError())};
    }
    LARGE_INTEGER size{};
    size.QuadPart = static_cast<LONGLONG>(pid.size());
    ::SetFilePointerEx(h, size, nullptr, FILE_BEGIN);
    ::SetEndOfFile(h);
    return {std::move(lock), errs::Error()};
  }

  // A handle without FILE_SHARE_DELETE keeps the directory from being
  // removed or renamed; LockFile's undeletable file gives the exclusion.
  std::pair<std::unique_ptr<FileLock>, errs::Error> LockDir(
      const std::filesystem::path& dir) override {
    HANDLE h =
        ::CreateFileW(SysPath(dir).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return {nullptr, SysErr("open", dir, ::GetLastError())};
    }
    return {std::make_unique<WinFileLock>(h), errs::Error()};
  }

  std::pair<std::optional<int64_t>, errs::Error> LockHolder(
      const std::filesystem::path& path) override {
    HANDLE h = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      if (IsMissing(e)) return {std::nullopt, {}};
      return {std::nullopt, SysErr("open", path, e)};
    }
    // Windows cannot ask who holds a lock: the byte is locked for a moment
    // instead, which a holder starting just then tries again after.
    std::optional<int64_t> holder;
    if (LockByte(h)) {
      UnlockByte(h);
    } else {
      holder = PidInFile(h).value_or(0);
    }
    ::CloseHandle(h);
    return {holder, {}};
  }

  std::filesystem::path ProgramFile(const std::string& argv0) override {
    // A program found through PATH is started by its bare name, which says
    // nothing about where it lies.
    if (argv0.find_first_of("/\\:") != std::string::npos) {
      return win32::Widen(argv0);
    }
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = ::GetModuleFileNameW(nullptr, buf.data(),
                                     static_cast<DWORD>(buf.size()));
      if (n == 0) return win32::Widen(argv0);
      if (n < buf.size()) return std::wstring(buf.data(), n);
      buf.resize(buf.size() * 2);  // truncated: the path is longer
    }
  }
};

}  // namespace

Env* Env::Default() {
  static WinEnv* env = new WinEnv;  // never destroyed: used until exit
  return env;
}

}  // namespace platform
