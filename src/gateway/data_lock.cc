// The locks themselves are the Env's; this file names them and says what
// they mean.
#include "gateway/data_lock.h"

#include "platform/utf8_path.h"

namespace gateway {
namespace {

// Builds the refusal a second gateway gets. It names the holder's process only when the lock file
// reports a positive id. No holder, an id of 0 (not yet written) or a failed lookup all give
// "another process". Kind kBusy lets callers tell this from other failures.
errs::Error InUse(platform::Env* env, const std::filesystem::path& dataDir) {
  auto [holder, holderErr] = DataDirHolder(env, dataDir);
  const std::string who = holder && *holder > 0
                              ? "process " + std::to_string(*holder)
                              : "another process";
  return errs::Error(errs::Kind::kBusy,
                     "data directory " + platform::Utf8OfPath(dataDir) +
                         " is in use by another gateway (" + who +
                         "); one gateway per data directory");
}

}  // namespace

// Keeps dirLockErr so that dirLockError can report later that only the lock file guards the
// directory.
DataDirLock::DataDirLock(platform::Env* env, std::filesystem::path dataDir,
                         std::unique_ptr<platform::FileLock> dirLock,
                         std::unique_ptr<platform::FileLock> fileLock,
                         errs::Error dirLockErr)
    : env_(env),
      dataDir_(std::move(dataDir)),
      dirLock_(std::move(dirLock)),
      fileLock_(std::move(fileLock)),
      dirLockErr_(std::move(dirLockErr)) {}

std::pair<bool, errs::Error> DataDirLock::Keep() {
  const std::filesystem::path path = dataDir_ / kLockFileName;
  auto [holder, err] = env_->LockHolder(path);
  if (err) return {false, err};
  // Some process holds a file of that name, so there is nothing to remake.
  if (holder) return {false, {}};
  auto [lock, lockErr] = env_->LockFile(path);
  if (lockErr) return {false, lockErr};
  // Replacing fileLock_ drops the old lock object, which no longer guards the file now at this
  // path.
  fileLock_ = std::move(lock);
  return {true, {}};
}

std::pair<std::unique_ptr<DataDirLock>, errs::Error> LockDataDir(
    platform::Env* env, const std::filesystem::path& dataDir) {
  // The directory first: while a gateway holds it, a second one does not
  // even make a lock file, whatever became of the first one's.
  auto [dirLock, dirErr] = env->LockDir(dataDir);
  // Only kBusy stops here. Any other directory-lock error goes on into the DataDirLock as
  // dirLockErr, and the lock file alone keeps other gateways out.
  if (dirErr.kind() == errs::Kind::kBusy) return {nullptr, InUse(env, dataDir)};
  auto [lock, err] = env->LockFile(dataDir / kLockFileName);
  // Busy on the file counts as in use even when the directory lock succeeded.
  if (err.kind() == errs::Kind::kBusy) return {nullptr, InUse(env, dataDir)};
  if (err) {
    return {nullptr, errs::Error("cannot lock data directory: " + err.text())};
  }
  return {std::make_unique<DataDirLock>(env, dataDir, std::move(dirLock),
                                        std::move(lock), dirErr),
          errs::Error()};
}

std::pair<std::optional<int64_t>, errs::Error> DataDirHolder(
    platform::Env* env, const std::filesystem::path& dataDir) {
  return env->LockHolder(dataDir / kLockFileName);
}

}  // namespace gateway
