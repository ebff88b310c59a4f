// The lock itself is the Env's; this file names it and says what it means.
#include "service/data_lock.h"

#include "platform/utf8_path.h"

namespace mllp {

std::pair<std::unique_ptr<platform::FileLock>, errs::Error> LockDataDir(
    platform::Env* env, const std::filesystem::path& dataDir) {
  auto [lock, err] = env->LockFile(dataDir / kLockFileName);
  // A busy lock is handled apart from other failures, so the error keeps kind kBusy and can name
  // the holder; if the holder cannot be read, that error is ignored and only the wording gets
  // vaguer.
  if (err.kind() == errs::Kind::kBusy) {
    auto [holder, holderErr] = DataDirHolder(env, dataDir);
    // A holder id of 0 (not yet written) or no id falls back to "another process"; a holder of
    // 4711 gives "process 4711".
    const std::string who = holder && *holder > 0
                                ? "process " + std::to_string(*holder)
                                : "another process";
    return {nullptr,
            errs::Error(errs::Kind::kBusy,
                        "data directory " + platform::Utf8OfPath(dataDir) +
                            " is in use by another gateway (" + who +
                            "); one gateway per data directory")};
  }
  // Any other lock failure is reported under its text alone; its kind is not kept.
  if (err) {
    return {nullptr, errs::Error("cannot lock data directory: " + err.text())};
  }
  return {std::move(lock), errs::Error()};
}

std::pair<std::optional<int64_t>, errs::Error> DataDirHolder(
    platform::Env* env, const std::filesystem::path& dataDir) {
  // This only asks env who holds the file and never takes the lock.
  return env->LockHolder(dataDir / kLockFileName);
}

}  // namespace mllp
