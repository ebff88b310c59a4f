// Durable file writes on POSIX: write, fsync, rename, fsync of the directory.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

// Builds texts such as "rename /a/tmp: No such file or directory" from the operation, the path and
// an errno value.
errs::Error SysErr(std::string_view op, const std::filesystem::path& p, int e) {
  return errs::Error(std::string(op) + " " + p.string() + ": " +
                     std::strerror(e));
}

}  // namespace

// Closes the descriptor this file held before taking the other's, and leaves the other at -1 so
// that its destructor closes nothing.
StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) close(static_cast<int>(handle_));
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

std::pair<StagedFile, errs::Error> StagedFile::Write(
    const std::filesystem::path& path, std::string_view data,
    std::optional<unsigned> mode) {
  // O_TRUNC drops whatever an earlier failed attempt left under this name; the default 0644 only
  // applies when the file is created and is still reduced by the umask.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                mode.value_or(0644));
  if (fd < 0) return {StagedFile(), SysErr("open", path, errno)};
  StagedFile f(fd);
  // The umask, or an older file of the same name, must not decide the mode.
  if (mode && fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
    // Returning here destroys f, which closes the descriptor.
    return {StagedFile(), SysErr("chmod", path, errno)};
  }
  while (!data.empty()) {
    // write may take fewer bytes than asked, so the loop drops what went out and writes the rest;
    // EINTR just tries again.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {StagedFile(), SysErr("write", path, errno)};
    data.remove_prefix(static_cast<size_t>(n));
  }
#ifdef __linux__
  // Starts the write-back now, so that the later fsync of a group of files
  // finds most of the work done instead of queueing one flush after another.
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return {std::move(f), errs::Error()};
}

errs::Error StagedFile::Sync() {
  // The handle is taken out first, so a second Sync reports the file as not open and the
  // destructor closes nothing; a close error only counts when fsync itself succeeded.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd < 0) return errs::Error("sync: file not open");
  int rc = fsync(fd);
  int e = errno;
  if (close(fd) != 0 && rc == 0) {
    rc = -1;
    e = errno;
  }
  if (rc != 0) return errs::Error(std::string("fsync: ") + std::strerror(e));
  return {};
}

errs::Error RenameFile(const std::filesystem::path& from,
                       const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return SysErr("rename", from, errno);
  }
  return {};
}

errs::Error SyncDir(const std::filesystem::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", dir, errno);
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  if (rc != 0) return SysErr("fsync", dir, e);
  return {};
}

// Data reaches the disk before the rename, so the final name never points at unflushed bytes; the
// directory fsync then makes the rename itself last. On any failure the temporary name is
// unlinked; after a successful rename it no longer exists and unlink finds nothing.
errs::Error WriteFileDurably(const std::filesystem::path& tmp,
                             const std::filesystem::path& path,
                             std::string_view data,
                             std::optional<unsigned> mode) {
  auto [file, err] = StagedFile::Write(tmp, data, mode);
  if (!err) {
    if (auto serr = file.Sync())
      err = errs::Error(tmp.string() + ": " + serr.text());
  }
  if (!err) err = RenameFile(tmp, path);
  if (!err) err = SyncDir(path.parent_path());
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace platform
