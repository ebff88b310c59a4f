// One gateway per data directory. Two gateways on one directory (a second
// "debug", a cluster that starts the service on two nodes) would number
// the same spool twice, and the second one's journal replay would remove
// the files the first one wrote since its checkpoint. So the running
// gateway holds two exclusive locks from start to end: one on the data
// directory itself, which holds whatever a clean-up does to the files in
// it, and one on the file kLockFileName in it, which says which process
// holds it (for the error of the second gateway and for "status", which
// only looks and never locks) and is what a file system that cannot lock
// directories relies on. The running gateway looks at the file now and
// then and makes it again when it was deleted. The system drops both locks
// with the process, however it ends (kill -9, a crash, a node that fails
// over), so no stale lock is ever left to clear.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "platform/env.h"
#include "support/errs/errs.h"

namespace gateway {

inline constexpr char kLockFileName[] = "kv_hl7socket.lock";

// The locks of one data directory, held until the object goes.
class DataDirLock {
 public:
  DataDirLock(platform::Env* env, std::filesystem::path dataDir,
              std::unique_ptr<platform::FileLock> dirLock,
              std::unique_ptr<platform::FileLock> fileLock,
              errs::Error dirLockErr);

  // Makes the lock file again, locked and with this process's id, when no
  // one holds a file of that name any more (it was deleted or replaced).
  // True when it did so.
  std::pair<bool, errs::Error> Keep();

  // Why the directory itself is not locked (a file system that cannot lock
  // directories): the lock file alone keeps a second gateway out. Empty
  // when it is.
  const errs::Error& dirLockError() const { return dirLockErr_; }

 private:
  platform::Env* env_;
  const std::filesystem::path dataDir_;
  std::unique_ptr<platform::FileLock> dirLock_;
  std::unique_ptr<platform::FileLock> fileLock_;
  errs::Error dirLockErr_;
};

// The locks on dataDir for this process. When another gateway holds them,
// the error (kind kBusy) names the directory and that gateway's process id.
std::pair<std::unique_ptr<DataDirLock>, errs::Error> LockDataDir(
    platform::Env* env, const std::filesystem::path& dataDir);

// The process id of the gateway holding dataDir's lock file (0 when it has
// not written its id yet); none when no gateway holds it.
std::pair<std::optional<int64_t>, errs::Error> DataDirHolder(
    platform::Env* env, const std::filesystem::path& dataDir);

}  // namespace gateway
