// FaultInjectionEnv: an Env for power-loss tests. Every call goes on to the
// real Env, so the files under its root are the ones the running program
// sees; beside them it keeps a model of what the disk holds for sure, and
// Crash() turns the tree under root into what a power cut would leave.
//
// What counts as flushed:
// - a file's content once its StagedFile::Sync, SyncFile of its path or,
//   for a journal file, JournalFile::Sync succeeded (AppendFile is never
//   flushed);
// - a directory's entries (files and directories created, renamed in,
//   renamed away or removed) once SyncDir of that directory succeeded. A
//   new directory whose entry in its parent was never flushed is lost with
//   everything below it, flushed or not.
// What a crash keeps of the rest (Keep):
// - kFlushed: nothing; every directory is as at its last flush, every file
//   holds its last flushed content (a file never flushed is empty).
// - kSome: per directory, the entries as at its last flush followed by any
//   number of the later changes in the order they were made (a rename is
//   one change: either the old name or the new one is kept, never both or
//   neither); per file whose content was not flushed, either the flushed
//   content or any prefix of the newest. A journal file (OpenJournalFile)
//   keeps its flushed content with its later writes applied in order up to
//   any point, the last one possibly torn part way. The choices come from
//   the rng.
//
// Power can also fail at a chosen moment: FreezeAt(n) makes the n-th
// changing operation (stage, sync, rename, directory flush, append, remove,
// create; counted from the start or the last Crash) and every later one
// fail without effect, as if the machine died just before it; Crash() then
// reboots, or Thaw() lets the work go on as after a killed process.
// FailOnce(n) makes only the n-th fail, as a disk error the program must
// survive.
// Flushes are recorded, never done: the model is the disk, so the tests run
// at memory speed; SlowFlushes makes each wait a random moment before it
// reaches the disk, as a busy one does, so that flushes of several threads
// end in any order. Paths outside root pass through unmodelled.
//
// Thread-safe; Crash() must not run while another thread uses the Env.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace test_util {

class FaultInjectionEnv : public platform::EnvWrapper {
 public:
  enum class Keep { kFlushed, kSome };

  // Everything under root now counts as flushed.
  FaultInjectionEnv(platform::Env* target, std::filesystem::path root);
  ~FaultInjectionEnv() override;

  std::pair<std::unique_ptr<platform::StagedFile>, errs::Error> StageFile(
      const std::filesystem::path& path, std::string_view data,
      std::optional<unsigned> mode) override;
  errs::Error RenameFile(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  errs::Error SyncDir(const std::filesystem::path& dir) override;
  errs::Error RenameFileUnflushed(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;
  errs::Error SyncFile(const std::filesystem::path& path) override;
  // Under root: every file and directory counts as flushed.
  errs::Error SyncFileSystem(const std::filesystem::path& path) override;
  // Its writes and flushes are operations like any other.
  std::pair<std::unique_ptr<platform::JournalFile>, errs::Error>
  OpenJournalFile(const std::filesystem::path& path, uint64_t size) override;
  errs::Error AppendFile(const std::filesystem::path& path,
                         std::string_view data, unsigned mode) override;
  errs::Error Remove(const std::filesystem::path& path) override;
  errs::Error CreateDirs(const std::filesystem::path& dir) override;
  // Each flush of the handle goes through SyncDir, never to the real Env.
  std::pair<std::unique_ptr<platform::SyncableDir>, errs::Error> OpenDirForSync(
      const std::filesystem::path& dir) override {
    return Env::OpenDirForSync(dir);
  }

  // Operation n and every later one fail (n >= 1).
  void FreezeAt(int64_t n);
  // Every operation from now on fails.
  void Freeze();
  bool Frozen();
  // Only operation n fails.
  void FailOnce(int64_t n);
  // The process died but the machine did not: changes work again and
  // nothing is dropped (what was not flushed still waits in memory).
  void Thaw();
  // Changing operations attempted since the start or the last Crash.
  int64_t Operations();
  // Every flush from now on first waits up to max (none: 0), drawn from a
  // generator seeded with seed.
  void SlowFlushes(std::chrono::microseconds max, uint64_t seed);

  // The power cut and the reboot: stops all changes, replaces the tree
  // under root with what the disk kept, and starts afresh with that tree as
  // flushed and no freeze. Returns the differences found beforehand between
  // the real tree and the model: files changed without this Env (empty when
  // none).
  std::vector<std::string> Crash(Keep keep, std::mt19937_64& rng);

 private:
  class File;
  class JournalFile;
  struct Node;
  struct Change;
  struct Tree;

  // The wait of a flush about to begin (SlowFlushes). Not under mu_.
  void FlushPause();
  // Relative components of path when it lies under root.
  std::optional<std::vector<std::string>> Components(
      const std::filesystem::path& path) const;
  // The node at components in the live tree, -1 when none. Needs mu_.
  int Lookup(const std::vector<std::string>& comps) const;
  // Counts an operation; an error when it must fail. Needs mu_.
  errs::Error Begin(std::string_view op, const std::filesystem::path& path);
  int NewNode(bool isDir, unsigned mode);
  // Records that dir's entry name now is node (-1: gone). Needs mu_.
  void SetEntry(int dir, const std::string& name, int node);
  // Called by File::Sync.
  errs::Error SyncFile(uint64_t generation, int node,
                       const std::filesystem::path& path);
  errs::Error Rename(const std::filesystem::path& from,
                     const std::filesystem::path& to, bool unflushed);
  // Called by JournalFile.
  errs::Error JournalWrite(uint64_t generation, int node,
                           const std::filesystem::path& path,
                           platform::JournalFile& file, uint64_t offset,
                           std::string_view data);

  void Snapshot();  // model := real tree, all flushed. Needs mu_.
  void Differences(int node, const std::filesystem::path& path,
                   std::vector<std::string>& out);
  void Kept(int node, Keep keep, std::mt19937_64& rng, Tree& out);

  const std::filesystem::path root_;
  std::mutex mu_;
  std::vector<Node> nodes_;  // nodes_[0] is root
  uint64_t generation_ = 0;  // counts Crash calls; older files are dead
  int64_t ops_ = 0;
  int64_t freezeAt_ = INT64_MAX;
  int64_t failOnce_ = 0;
  bool frozen_ = false;
  std::mutex pauseMu_;
  std::chrono::microseconds pauseMax_{0};
  std::mt19937_64 pauseRng_;
};

}  // namespace test_util
