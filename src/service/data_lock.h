// One gateway per data directory. Two gateways on one directory (a second
// "debug", a cluster that starts the service on two nodes) would number
// the same spool twice, so the running gateway holds an exclusive lock on
// the file kLockFileName in its data directory from start to end. The
// system drops the lock with the process, however it ends (kill -9, a
// crash, a node that fails over), so no stale lock is ever left to clear.
// The file also says which process holds it, for the error of the second
// gateway and for "status", which only looks and never locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "platform/env.h"
#include "support/errs/errs.h"

namespace mllp {

inline constexpr char kLockFileName[] = "kv_hl7socket.lock";

// The lock on dataDir for this process. When another gateway holds it,
// the error (kind kBusy) names the directory and that gateway's process id.
std::pair<std::unique_ptr<platform::FileLock>, errs::Error> LockDataDir(
    platform::Env* env, const std::filesystem::path& dataDir);

// The process id of the gateway holding dataDir's lock (0 when it has not
// written its id yet); none when no gateway runs on it.
std::pair<std::optional<int64_t>, errs::Error> DataDirHolder(
    platform::Env* env, const std::filesystem::path& dataDir);

}  // namespace mllp
