// The POSIX Env: files through file descriptors with fsync, the C library's
// clocks and local time, /proc/self/exe for the program's own file, and
// fcntl record locks for file locks.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/env.h"
#include "platform/local_time.h"

namespace platform {
namespace {

// Permission failures get their own kind so that callers can tell them from other failures; every
// other errno gives kOther.
errs::Error SysErr(std::string_view op, const std::filesystem::path& p, int e) {
  const errs::Kind kind = e == EACCES || e == EPERM ? errs::Kind::kAccessDenied
                                                    : errs::Kind::kOther;
  return errs::Error(
      kind, std::string(op) + " " + p.string() + ": " + std::strerror(e));
}

// write may take fewer bytes than asked, so the loop drops what went out and writes the rest;
// EINTR just tries again.
errs::Error WriteAll(int fd, std::string_view data,
                     const std::filesystem::path& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("write", p, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Owns the descriptor and closes it on destruction.
class PosixSequentialFile : public SequentialFile {
 public:
  explicit PosixSequentialFile(int fd) : fd_(fd) {}
  ~PosixSequentialFile() override { ::close(fd_); }

  std::pair<uint64_t, errs::Error> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {0, errs::Error(std::strerror(errno))};
    // A directory opens for reading here; it has no bytes to give.
    if (S_ISDIR(st.st_mode)) return {0, errs::Error(std::strerror(EISDIR))};
    return {static_cast<uint64_t>(st.st_size), {}};
  }

  // Fills scratch until n bytes or the end of the file; a count below n with no error means the
  // end was reached. On a read error the bytes already read are still counted in the result.
  std::pair<size_t, errs::Error> Read(char* scratch, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, scratch + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return {got, errs::Error(std::strerror(errno))};
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return {got, {}};
  }

 private:
  int fd_;
};

// Holds the descriptor StageFile wrote through until Sync flushes and closes it; a file never
// synced is closed unflushed by the destructor.
class PosixStagedFile : public StagedFile {
 public:
  explicit PosixStagedFile(int fd) : fd_(fd) {}
  ~PosixStagedFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The descriptor is taken out first, so a second Sync reports the file as not open and the
  // destructor does not close it again. errno is saved before close can change it, and a close
  // error counts only when fsync succeeded.
  errs::Error Sync() override {
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return errs::Error("sync: file not open");
    int rc = ::fsync(fd);
    int e = errno;
    if (::close(fd) != 0 && rc == 0) {
      rc = -1;
      e = errno;
    }
    if (rc != 0) return errs::Error(std::string("fsync: ") + std::strerror(e));
    return {};
  }

 private:
  int fd_;
};

// Writes at explicit offsets with pwrite, so no shared file position is involved and writes may
// land anywhere in the preallocated file.
class PosixJournalFile : public JournalFile {
 public:
  PosixJournalFile(int fd, std::filesystem::path path)
      : fd_(fd), path_(std::move(path)) {}
  ~PosixJournalFile() override { ::close(fd_); }

  // A partial write moves both the data and the offset: 10 bytes at offset 100 of which 4 went out
  // continue as 6 bytes at offset 104.
  errs::Error Write(uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n =
          ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysErr("write", path_, errno);
      data.remove_prefix(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }

  errs::Error Sync() override {
    // The size was flushed when the file was opened: the data alone.
#if defined(__APPLE__)
    int rc = ::fsync(fd_);
#else
    // fdatasync leaves out metadata not needed to read the data back, such as times; macOS takes
    // fsync.
    int rc = ::fdatasync(fd_);
#endif
    if (rc != 0) return SysErr("fsync", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

// Keeps the directory open so that repeated Syncs need no new open each time.
class PosixSyncableDir : public SyncableDir {
 public:
  PosixSyncableDir(int fd, std::filesystem::path dir)
      : fd_(fd), dir_(std::move(dir)) {}
  ~PosixSyncableDir() override { ::close(fd_); }
  errs::Error Sync() override {
    if (::fsync(fd_) != 0) return SysErr("fsync", dir_, errno);
    return {};
  }

 private:
  int fd_;
  std::filesystem::path dir_;
};

// Open-file-description locks where the system has them: a lock of the
// classic kind is dropped when the process closes any descriptor of the
// file, whoever opened it. Both kinds work on network file systems that
// forward locks, and both end with the process.
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kGetLock = F_OFD_GETLK;
#else
constexpr int kSetLock = F_SETLK;
constexpr int kGetLock = F_GETLK;
#endif

// Write-lock ranges for LockFile and LockHolder; both use the same whole-file range, so a test
// sees a conflict with any holder's lock.
struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long
  return fl;
}

// The process id written at the start of the lock file fd; none when it
// holds none.
std::optional<int64_t> PidInFile(int fd) {
  // pread reads at offset 0 without moving a file position; one byte is kept for the terminator.
  // strtoll stops at the "\n" LockFile writes, so "1234\n" gives 1234, while an empty file, text
  // without digits, or zero gives none.
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  char* end = nullptr;
  long long pid = std::strtoll(buf, &end, 10);
  if (end == buf || pid <= 0) return std::nullopt;
  return pid;
}

// Closing the descriptor ends whichever lock was taken through it, the fcntl lock of LockFile or
// the flock of LockDir.
class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }  // releases the lock

 private:
  int fd_;
};

class PosixEnv : public Env {
 public:
  std::pair<std::unique_ptr<StagedFile>, errs::Error> StageFile(
      const std::filesystem::path& path, std::string_view data,
      std::optional<unsigned> mode) override {
    // O_TRUNC drops whatever an earlier failed attempt left under this name; the default 0644 only
    // applies when the file is created and is still reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    mode.value_or(0644));
    if (fd < 0) return {nullptr, SysErr("open", path, errno)};
    std::unique_ptr<StagedFile> file = std::make_unique<PosixStagedFile>(fd);
    // The umask, or an older file of the same name, must not decide the mode.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
      // Every early return destroys file, which closes the descriptor.
      return {nullptr, SysErr("chmod", path, errno)};
    }
    if (auto err = WriteAll(fd, data, path)) return {nullptr, err};
    return {std::move(file), errs::Error()};
  }

  errs::Error RenameFile(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    // rename replaces an existing file at to in one step; the error names from.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return SysErr("rename", from, errno);
    }
    return {};
  }

  errs::Error SyncDir(const std::filesystem::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysErr("open", dir, errno);
    // errno is saved before close, which could change it.
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return SysErr("fsync", dir, e);
    return {};
  }

  errs::Error SyncFile(const std::filesystem::path& path) override {
    // Opens the file read-only just to fsync it, for files written elsewhere; errno is saved
    // before close.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysErr("open", path, errno);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return SysErr("fsync", path, e);
    return {};
  }

#if defined(__linux__)
  // syncfs reports write-back errors since Linux 5.8.
  errs::Error SyncFileSystem(const std::filesystem::path& path) override {
    // syncfs flushes the whole file system that holds path, not just that file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysErr("open", path, errno);
    int rc = ::syncfs(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return SysErr("syncfs", path, e);
    return {};
  }
#endif

  std::pair<std::unique_ptr<JournalFile>, errs::Error> OpenJournalFile(
      const std::filesystem::path& path, uint64_t size) override {
    // Created with 0600; an existing file is neither truncated nor shrunk, so a size below its
    // current one changes nothing.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return {nullptr, SysErr("open", path, errno)};
    auto file = std::make_unique<PosixJournalFile>(fd, path);
    struct stat st;
    if (::fstat(fd, &st) != 0) return {nullptr, SysErr("stat", path, errno)};
    // Only a file smaller than size is grown. For an empty file and a size of 2.5 MiB:
    // posix_fallocate, then zeros in pieces of 1 MiB, 1 MiB and 0.5 MiB, then fsync.
    if (static_cast<uint64_t>(st.st_size) < size) {
      // Blocks allocated now are not allocated at each append; a file
      // system without fallocate gets a sparse file of the size.
      int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
      // posix_fallocate returns its error instead of setting errno; ftruncate is tried only when
      // it fails, and the error reported is ftruncate's.
      if (rc != 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return {nullptr, SysErr("allocate", path, errno)};
      }
      // Zeros written once: a block allocated but never written is marked
      // so, and the first write into it would make every flush of the
      // first round carry that mark's change as well.
      const std::string zeros(1 << 20, '\0');
      // Starts at the old size, so what the file already held stays as it was.
      for (uint64_t at = static_cast<uint64_t>(st.st_size); at < size;) {
        size_t n =
            static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - at));
        if (auto err = file->Write(at, std::string_view(zeros).substr(0, n))) {
          return {nullptr, err};
        }
        at += n;
      }
      // A full fsync here makes the new size and blocks last, which is what lets Sync flush the
      // data alone.
      if (::fsync(fd) != 0) return {nullptr, SysErr("fsync", path, errno)};
    }
    return {std::move(file), errs::Error()};
  }

  std::pair<std::unique_ptr<SyncableDir>, errs::Error> OpenDirForSync(
      const std::filesystem::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {nullptr, SysErr("open", dir, errno)};
    // The descriptor passes to the PosixSyncableDir, which closes it.
    return {std::unique_ptr<SyncableDir>(new PosixSyncableDir(fd, dir)),
            errs::Error()};
  }

  errs::Error AppendFile(const std::filesystem::path& path,
                         std::string_view data, unsigned mode) override {
    // O_APPEND puts each write at the current end even while others append; mode only applies when
    // the file is created, reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd < 0) return SysErr("open", path, errno);
    // The descriptor is closed whether or not the write succeeded.
    errs::Error err = WriteAll(fd, data, path);
    ::close(fd);
    return err;
  }

  std::pair<std::unique_ptr<SequentialFile>, errs::Error> OpenSequentialFile(
      const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {nullptr, SysErr("open", path, errno)};
    std::unique_ptr<SequentialFile> file =
        std::make_unique<PosixSequentialFile>(fd);
    return {std::move(file), errs::Error()};
  }

  std::pair<std::string, errs::Error> ReadFile(
      const std::filesystem::path& path, size_t maxBytes) override {
    // Reads in 64 KiB pieces and fails as soon as the total would pass maxBytes. With maxBytes
    // 100000 and a 131072-byte file the first 65536 bytes fit, the second piece would reach
    // 131072, and nothing is returned; a file of exactly maxBytes is accepted.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {"", SysErr("open", path, errno)};
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return {"", SysErr("read", path, e)};
      }
      if (n == 0) break;
      if (out.size() + static_cast<size_t>(n) > maxBytes) {
        ::close(fd);
        return {"", errs::Error("read " + path.string() + ": larger than " +
                                std::to_string(maxBytes) + " bytes")};
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {std::move(out), {}};
  }

  std::pair<std::vector<DirEntry>, errs::Error> ListDir(
      const std::filesystem::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {{}, SysErr("open", dir, errno)};
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // and only a nonzero value after the loop means failure.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems leave d_type unknown; for a link, stat follows it, so a link to a
      // directory counts as one and a dangling link counts as a file.
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st;
        isDir =
            ::stat((dir / e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), isDir});
      errno = 0;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return {{}, SysErr("readdir", dir, e)};
    return {std::move(out), {}};
  }

  std::pair<FileInfo, errs::Error> Stat(
      const std::filesystem::path& path) override {
    struct stat st;
    // A missing path, or one running through a non-directory, is reported as not existing with no
    // error.
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {FileInfo{}, {}};
      return {FileInfo{}, SysErr("stat", path, errno)};
    }
    FileInfo info;
    info.exists = true;
    info.isDir = S_ISDIR(st.st_mode);
    // Keeps the permission bits with setuid, setgid and sticky, dropping the file type.
    info.mode = st.st_mode & 07777;
    info.ownedByProcess = st.st_uid == ::geteuid();
    info.groupOfProcess = st.st_gid == ::getegid();
    info.ownerId = st.st_uid;
    // Joins the whole seconds and the nanoseconds of the modification time, cut to the clock's
    // resolution.
    info.modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return {info, {}};
  }

  errs::Error Remove(const std::filesystem::path& path) override {
    // A path already gone counts as removed. remove takes files and empty directories alike.
    if (::remove(path.c_str()) != 0 && errno != ENOENT) {
      return SysErr("remove", path, errno);
    }
    return {};
  }

  errs::Error SetMode(const std::filesystem::path& path,
                      unsigned mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return SysErr("chmod", path, errno);
    }
    return {};
  }

  void RestrictNewFiles(bool groupMayRead) override {
    ::umask(groupMayRead ? 027 : 077);
  }

  // Group first, while the rights to change it are still there; then the
  // supplementary groups go, and the user last.
  errs::Error BecomeOwnerOf(const std::filesystem::path& path) override {
    struct stat st;
    // The owner and group come from the path's current stat.
    if (::stat(path.c_str(), &st) != 0) return SysErr("stat", path, errno);
    // The first failing call stops the rest, and its errno goes into the error.
    if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 ||
        ::setuid(st.st_uid) != 0) {
      return SysErr("act as the owner of", path, errno);
    }
    return {};
  }

  // Looks at the effective user, so a setuid-root program counts as super user.
  bool IsSuperUser() override { return ::geteuid() == 0; }

  errs::Error CreateDirs(const std::filesystem::path& dir) override {
    std::error_code ec;
    // create_directories succeeds when the directory already exists; a file_exists error is
    // accepted only if the path is a directory after all, so a regular file at the path remains an
    // error.
    std::filesystem::create_directories(dir, ec);
    if (!ec) return {};
    if (ec == std::errc::file_exists && std::filesystem::is_directory(dir)) {
      return {};
    }
    return errs::Error("mkdir " + dir.string() + ": " + ec.message());
  }

  std::chrono::system_clock::time_point Now() override {
    // Wall-clock time, which may jump; SteadyNow gives monotonic time for measuring intervals.
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::now();
  }
  std::tm LocalTime(std::time_t t) override { return LocalTimeOf(t); }

  int64_t ProcessId() override { return ::getpid(); }

  std::pair<std::unique_ptr<FileLock>, errs::Error> LockFile(
      const std::filesystem::path& path) override {
    // Opened for writing as an fcntl write lock needs it, and without O_TRUNC so that a failed
    // attempt leaves the holder's process id in the file for PidInFile.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return {nullptr, SysErr("open", path, errno)};
    struct flock fl = WholeFile(F_WRLCK);
    // Does not wait: a held lock fails at once.
    if (::fcntl(fd, kSetLock, &fl) != 0) {
      int e = errno;
      // The holder's id is read before close, while the descriptor is still open.
      std::optional<int64_t> holder = PidInFile(fd);
      ::close(fd);
      // Either EAGAIN or EACCES may mean that another holds the lock; both become kBusy, other
      // errors stay as they are.
      if (e != EAGAIN && e != EACCES) return {nullptr, SysErr("lock", path, e)};
      return {nullptr,
              errs::Error(errs::Kind::kBusy,
                          path.string() + " is locked by process " +
                              (holder ? std::to_string(*holder) : "unknown"))};
    }
    std::unique_ptr<FileLock> lock = std::make_unique<PosixFileLock>(fd);
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Writes its own process id followed by "\n" over any older content, for PidInFile in another
    // process. On failure lock goes out of scope, which closes the descriptor and releases the
    // lock.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) !=
                                       static_cast<ssize_t>(pid.size())) {
      return {nullptr, SysErr("write", path, errno)};
    }
    return {std::move(lock), errs::Error()};
  }

  // flock, as fcntl write locks need a descriptor open for writing, which
  // a directory never is. Independent of the lock file's fcntl lock.
  std::pair<std::unique_ptr<FileLock>, errs::Error> LockDir(
      const std::filesystem::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {nullptr, SysErr("open", dir, errno)};
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e != EWOULDBLOCK) return {nullptr, SysErr("lock", dir, e)};
      return {nullptr,
              errs::Error(errs::Kind::kBusy,
                          dir.string() + " is locked by another process")};
    }
    return {std::make_unique<PosixFileLock>(fd), errs::Error()};
  }

  std::pair<std::optional<int64_t>, errs::Error> LockHolder(
      const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing lock file means no holder and no error.
      if (errno == ENOENT) return {std::nullopt, {}};
      return {std::nullopt, SysErr("open", path, errno)};
    }
    struct flock fl = WholeFile(F_WRLCK);
    // Asks which lock would block a write lock over the whole file, without taking one; F_UNLCK
    // back means none.
    if (::fcntl(fd, kGetLock, &fl) != 0) {
      int e = errno;
      ::close(fd);
      return {std::nullopt, SysErr("lock", path, e)};
    }
    std::optional<int64_t> holder;
    // The holder's id comes from the file's content, 0 when it gives none, so a held lock always
    // yields a value.
    if (fl.l_type != F_UNLCK) holder = PidInFile(fd).value_or(0);
    ::close(fd);
    return {holder, {}};
  }

  std::filesystem::path ProgramFile(const std::string& argv0) override {
    // A program found through PATH is started by its bare name, which says
    // nothing about where it lies.
    if (argv0.find('/') != std::string::npos) return argv0;
    std::error_code ec;
    std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where /proc/self/exe cannot be read, the bare name is all there is.
    return ec ? std::filesystem::path(argv0) : exe;
  }
};

}  // namespace

Env* Env::Default() {
  // Created on the first call, which C++ makes thread-safe for a function-local static, and shared
  // by every caller from then on.
  static PosixEnv* env = new PosixEnv;  // never destroyed: used until exit
  return env;
}

}  // namespace platform
