// Env: everything the gateway asks of the operating system apart from
// sockets and the service host: files and directories, the clocks, local
// time and a few facts about the process. Each platform has one default
// (Env::Default()); components take an Env* through their options, so a
// test can hand them an EnvWrapper that overrides one operation, for
// example to fail a directory flush or to forget data that was never
// flushed.
//
// All methods are safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errs/errs.h"

namespace platform {

// A file whose data has been written but not yet flushed to disk. Files
// synced from several threads at once flush together: the file system
// folds their flushes into one.
class StagedFile {
 public:
  virtual ~StagedFile() = default;
  // Waits until the data is on disk, then closes the file. Call once.
  virtual errs::Error Sync() = 0;
};

// A directory kept for flushing its entries again and again without
// opening it each time.
class SyncableDir {
 public:
  virtual ~SyncableDir() = default;
  // Flushes the entries of the directory, as Env::SyncDir does.
  virtual errs::Error Sync() = 0;
};

// A file of a fixed, preallocated size written in place: a segment of the
// intake journal. Writing inside the allocation changes no size, so a flush
// carries the data alone.
class JournalFile {
 public:
  virtual ~JournalFile() = default;
  // Writes data at offset (not flushed).
  virtual errs::Error Write(uint64_t offset, std::string_view data) = 0;
  // Waits until every Write that returned before it began is on disk.
  virtual errs::Error Sync() = 0;
};

// A file open for reading from its start to its end. Its errors carry the
// system's text of the failure only; the caller names the file.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // The size of the file now.
  virtual std::pair<uint64_t, errs::Error> Size() = 0;
  // Reads up to n bytes into scratch; fewer only at the end of the file
  // (none once there).
  virtual std::pair<size_t, errs::Error> Read(char* scratch, size_t n) = 0;
};

// An exclusive lock on a file, held until the object is destroyed; the
// system releases it when the process ends, however it ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

struct FileInfo {
  bool exists = false;
  bool isDir = false;
  unsigned mode = 0;  // permission bits
  // Whether the account this process runs as owns it, and whether its
  // group is this process's group (POSIX systems; Windows leaves both as
  // they are here, its access lists being kept by CreatePrivateDir).
  bool ownedByProcess = true;
  bool groupOfProcess = false;
  uint32_t ownerId = 0;  // the owner's user id (POSIX)
  std::chrono::system_clock::time_point modified;
};

class Env {
 public:
  virtual ~Env() = default;

  // The platform's own Env; it lives as long as the process.
  static Env* Default();

  // --- files
  // Creates path or replaces its content and writes data (not flushed).
  // The file gets mode 0644 less the umask, or exactly mode when given.
  virtual std::pair<std::unique_ptr<StagedFile>, errs::Error> StageFile(
      const std::filesystem::path& path, std::string_view data,
      std::optional<unsigned> mode) = 0;
  // Renames from to to, replacing to; both in the same directory.
  virtual errs::Error RenameFile(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;
  // Flushes the entries of dir (files created, renamed or removed in it).
  virtual errs::Error SyncDir(const std::filesystem::path& dir) = 0;
  // As RenameFile, but makes nothing durable: where the platform's rename
  // flushes the file (Windows), this one does not. For files that something
  // else (the intake journal) keeps safe until they are flushed in bulk.
  virtual errs::Error RenameFileUnflushed(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
    return RenameFile(from, to);
  }
  // Flushes the content of the existing file path.
  virtual errs::Error SyncFile(const std::filesystem::path& path) = 0;
  // Flushes everything written to the file system that holds path, files
  // and directories alike, in one call, and reports a failed write-back.
  // An error of kind kOther where the platform has no such call (then the
  // caller flushes file by file).
  virtual errs::Error SyncFileSystem(const std::filesystem::path& path) {
    return errs::Error("no file system flush on this platform");
  }
  // Opens path for writing in place, creating it when missing; a file
  // shorter than size is grown to size (preallocated, zeros) and flushed,
  // its size with it. Its directory entry is not flushed.
  virtual std::pair<std::unique_ptr<JournalFile>, errs::Error> OpenJournalFile(
      const std::filesystem::path& path, uint64_t size) = 0;
  // Whether a rename flushed by SyncDir is known durable on every file
  // system the program may meet. Where it is not, a temporary file a crash
  // left may have been published and acknowledged, so it is kept.
  virtual bool RenamesKnownDurable() const { return true; }
  // dir, for flushing its entries repeatedly. By default every Sync goes
  // through SyncDir (so a wrapper that overrides SyncDir sees each one); a
  // platform may keep the directory open instead. A directory removed and
  // made again needs a new one.
  virtual std::pair<std::unique_ptr<SyncableDir>, errs::Error> OpenDirForSync(
      const std::filesystem::path& dir);
  // Appends data to path, creating it with mode when missing (not flushed).
  virtual errs::Error AppendFile(const std::filesystem::path& path,
                                 std::string_view data, unsigned mode) = 0;
  // The whole content of path; an error when it holds more than maxBytes.
  virtual std::pair<std::string, errs::Error> ReadFile(
      const std::filesystem::path& path, size_t maxBytes) = 0;
  // path for reading piece by piece; the error names path.
  virtual std::pair<std::unique_ptr<SequentialFile>, errs::Error>
  OpenSequentialFile(const std::filesystem::path& path) = 0;
  // The entries of dir in no particular order, without "." and "..".
  virtual std::pair<std::vector<DirEntry>, errs::Error> ListDir(
      const std::filesystem::path& dir) = 0;
  // What lies at path; exists is false (and no error) when nothing does.
  virtual std::pair<FileInfo, errs::Error> Stat(
      const std::filesystem::path& path) = 0;
  // Removes a file or an empty directory; a missing one is no error.
  virtual errs::Error Remove(const std::filesystem::path& path) = 0;
  // Creates dir with all missing parents; an existing directory is no
  // error.
  virtual errs::Error CreateDirs(const std::filesystem::path& dir) = 0;
  // Creates dir as CreateDirs does and keeps it from other users: on Windows
  // a directory made here, or one that takes its access from its parent,
  // gets a protected access list (the system, the administrators and the
  // account this process runs as, inherited by everything in it); one an
  // administrator protected is left as it is. POSIX systems keep the mode
  // CreateDirs gives. The error says whether dir could not be made (it is
  // missing then) or only not closed to others.
  virtual errs::Error CreatePrivateDir(const std::filesystem::path& dir) {
    return CreateDirs(dir);
  }
  // StageFile for a file that is to replace like (renamed over it): path
  // gets like's access rights when like exists (its mode on POSIX systems,
  // its access list on Windows), so that what an administrator set on like
  // survives the save; newMode otherwise (on Windows the directory's
  // access, which CreatePrivateDir made private). EnvWrapper does not
  // forward it: by default it goes through Stat and StageFile, so that a
  // wrapper that overrides StageFile sees every file staged.
  virtual std::pair<std::unique_ptr<StagedFile>, errs::Error> StageReplacement(
      const std::filesystem::path& path, std::string_view data,
      const std::filesystem::path& like, unsigned newMode);
  // The groups of ordinary users that may change what dir holds: "others"
  // on POSIX systems (the write bit for all); on Windows Users,
  // Authenticated Users or Everyone with a right to write, add or remove.
  // Empty when none may.
  virtual std::pair<std::vector<std::string>, errs::Error> WritableByOthers(
      const std::filesystem::path& dir);
  // What lets others into the data directory dir where access lists rule
  // (Windows): one phrase for each ordinary users' group (Users,
  // Authenticated Users, Everyone) with any right there, and one for an
  // owner who is not the system, the administrators or the account this
  // process runs as. Empty when nothing does, and on POSIX systems, where
  // the mode bits are mended at start instead.
  virtual std::pair<std::vector<std::string>, errs::Error> DataDirExposure(
      const std::filesystem::path& dir) {
    return {};
  }

  // Sets path's permission bits to mode (POSIX); nothing where access
  // lists rule (Windows).
  virtual errs::Error SetMode(const std::filesystem::path& path,
                              unsigned mode) {
    return {};
  }
  // Keeps whatever this process creates from now on from other users,
  // whatever the mode it was started with: new files and directories get
  // no access for others, and for the group only read (and search) when
  // groupMayRead. The umask on POSIX systems; nothing on Windows.
  virtual void RestrictNewFiles(bool groupMayRead) {}
  // Makes this process act as the owner of path (user, group, no
  // supplementary groups) for good. POSIX only, and only with the rights to
  // do so; an error elsewhere.
  virtual errs::Error BecomeOwnerOf(const std::filesystem::path& path) {
    return errs::Error("cannot act as another account on this platform");
  }
  // Whether this process runs with the system's full rights (root).
  virtual bool IsSuperUser() { return false; }
  // --- time
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  // The broken-down local time of t.
  virtual std::tm LocalTime(std::time_t t) = 0;

  // --- the process
  virtual int64_t ProcessId() = 0;
  // Locks path (created when missing) for this process alone and writes
  // the process id into it. Fails at once when another holder has it (on
  // Windows, after a few tries over half a second), with an error of kind
  // kBusy that names the holder's process id as the file gives it.
  virtual std::pair<std::unique_ptr<FileLock>, errs::Error> LockFile(
      const std::filesystem::path& path) = 0;
  // Locks the directory dir itself for this process alone, so the lock
  // holds whatever happens to the files in it (a lock file deleted by a
  // clean-up); released when the object goes or the process ends. An error
  // of kind kBusy when another process holds it. On Windows the directory
  // cannot be removed or renamed while held, and exclusion rests on
  // LockFile, whose file cannot be deleted there while it is held. Other
  // errors (a file system that cannot lock directories) leave the caller
  // with its file lock alone.
  virtual std::pair<std::unique_ptr<FileLock>, errs::Error> LockDir(
      const std::filesystem::path& dir) = 0;
  // The process id in path when a holder has its lock; none when no one
  // does (or there is no file). Only looks: takes no lock that could keep
  // a holder from starting.
  virtual std::pair<std::optional<int64_t>, errs::Error> LockHolder(
      const std::filesystem::path& path) = 0;
  // The program's own file: argv0 when it names a path, else what the
  // system says the running executable is (argv0 when it cannot tell).
  virtual std::filesystem::path ProgramFile(const std::string& argv0) = 0;
};

// Forwards every call to another Env; a test derives from it and overrides
// what it wants to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  std::pair<std::unique_ptr<StagedFile>, errs::Error> StageFile(
      const std::filesystem::path& path, std::string_view data,
      std::optional<unsigned> mode) override {
    return target_->StageFile(path, data, mode);
  }
  errs::Error RenameFile(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    return target_->RenameFile(from, to);
  }
  errs::Error SyncDir(const std::filesystem::path& dir) override {
    return target_->SyncDir(dir);
  }
  errs::Error RenameFileUnflushed(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    return target_->RenameFileUnflushed(from, to);
  }
  errs::Error SyncFile(const std::filesystem::path& path) override {
    return target_->SyncFile(path);
  }
  errs::Error SyncFileSystem(const std::filesystem::path& path) override {
    return target_->SyncFileSystem(path);
  }
  std::pair<std::unique_ptr<JournalFile>, errs::Error> OpenJournalFile(
      const std::filesystem::path& path, uint64_t size) override {
    return target_->OpenJournalFile(path, size);
  }
  bool RenamesKnownDurable() const override {
    return target_->RenamesKnownDurable();
  }
  errs::Error AppendFile(const std::filesystem::path& path,
                         std::string_view data, unsigned mode) override {
    return target_->AppendFile(path, data, mode);
  }
  std::pair<std::string, errs::Error> ReadFile(
      const std::filesystem::path& path, size_t maxBytes) override {
    return target_->ReadFile(path, maxBytes);
  }
  std::pair<std::unique_ptr<SequentialFile>, errs::Error> OpenSequentialFile(
      const std::filesystem::path& path) override {
    return target_->OpenSequentialFile(path);
  }
  std::pair<std::vector<DirEntry>, errs::Error> ListDir(
      const std::filesystem::path& dir) override {
    return target_->ListDir(dir);
  }
  std::pair<FileInfo, errs::Error> Stat(
      const std::filesystem::path& path) override {
    return target_->Stat(path);
  }
  errs::Error Remove(const std::filesystem::path& path) override {
    return target_->Remove(path);
  }
  errs::Error CreateDirs(const std::filesystem::path& dir) override {
    return target_->CreateDirs(dir);
  }
  errs::Error CreatePrivateDir(const std::filesystem::path& dir) override {
    return target_->CreatePrivateDir(dir);
  }
  std::pair<std::vector<std::string>, errs::Error> WritableByOthers(
      const std::filesystem::path& dir) override {
    return target_->WritableByOthers(dir);
  }
  std::pair<std::vector<std::string>, errs::Error> DataDirExposure(
      const std::filesystem::path& dir) override {
    return target_->DataDirExposure(dir);
  }
  errs::Error SetMode(const std::filesystem::path& path,
                      unsigned mode) override {
    return target_->SetMode(path, mode);
  }
  void RestrictNewFiles(bool groupMayRead) override {
    target_->RestrictNewFiles(groupMayRead);
  }
  errs::Error BecomeOwnerOf(const std::filesystem::path& path) override {
    return target_->BecomeOwnerOf(path);
  }
  bool IsSuperUser() override { return target_->IsSuperUser(); }
  std::chrono::system_clock::time_point Now() override {
    return target_->Now();
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return target_->SteadyNow();
  }
  std::tm LocalTime(std::time_t t) override { return target_->LocalTime(t); }
  int64_t ProcessId() override { return target_->ProcessId(); }
  std::pair<std::unique_ptr<FileLock>, errs::Error> LockFile(
      const std::filesystem::path& path) override {
    return target_->LockFile(path);
  }
  std::pair<std::unique_ptr<FileLock>, errs::Error> LockDir(
      const std::filesystem::path& dir) override {
    return target_->LockDir(dir);
  }
  std::pair<std::optional<int64_t>, errs::Error> LockHolder(
      const std::filesystem::path& path) override {
    return target_->LockHolder(path);
  }
  std::filesystem::path ProgramFile(const std::string& argv0) override {
    return target_->ProgramFile(argv0);
  }

 private:
  Env* target_;
};

// The whole durable sequence for one file: tmp is written and flushed,
// renamed to path, and their directory is flushed; on failure tmp is
// removed. mode as for StageFile.
errs::Error WriteFileDurably(Env* env, const std::filesystem::path& tmp,
                             const std::filesystem::path& path,
                             std::string_view data,
                             std::optional<unsigned> mode = std::nullopt);

// WriteFileDurably for a file that replaces path: tmp is staged with
// StageReplacement (path's access rights, or newMode for a new file).
errs::Error WriteFileReplacing(Env* env, const std::filesystem::path& tmp,
                               const std::filesystem::path& path,
                               std::string_view data, unsigned newMode);

// The local time of t through env, as strftime formats it with format.
std::string FormatLocalTime(Env* env, std::time_t t, const char* format);

}  // namespace platform
