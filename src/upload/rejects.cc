// Rejected documents: the refusal counts, the moves between queues and the
// resend of every rejected file.
#include "upload/rejects.h"

#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "runtime/metrics/metrics.h"
#include "settings/whole_number.h"
#include "spool/spool_layout.h"
#include "support/ezjson/ezjson.h"
#include "support/tags/tags.h"
#include "upload/delivery_line.h"

namespace mllp {
namespace fs = std::filesystem;

std::pair<int, errs::Error> rejectAfterPassesSetting(const Config& config) {
  static const std::string fallback =
      "rejecting after " + std::to_string(kDefaultRejectAfterPasses) +
      " passes";
  auto [n, err] = WholeNumberSetting(
      config.map, {"rejectAfterPasses", 1, kMaxRejectAfterPasses,
                   kDefaultRejectAfterPasses, fallback});
  return {static_cast<int>(n), err};
}

Rejects::Rejects(
    platform::Env* env,
    std::function<void(const fs::path&, const errs::Error&)> onRejected)
    : env_(env), onRejected_(std::move(onRejected)) {}

void Rejects::SetLimit(int passes) {
  std::lock_guard lock(mu_);
  limit_ = passes;
}

bool Rejects::Refused(const fs::path& file, const errs::Error& why) {
  {
    std::lock_guard lock(mu_);
    if (++refusals_[file] < limit_) return false;
  }
  const std::string controlId = ControlIdOf(env_, file);
  if (auto err = MoveToQueue(env_, file, kRejectedDir)) {
    // It stays in the queue and is tried, and counted, again.
    logwriter::Log(tags::kRejectNotMoved,
                   "a refused message could not be set aside:", err);
    return false;
  }
  {
    std::lock_guard lock(mu_);
    refusals_.erase(file);
  }
  logwriter::Log(tags::kRejected, "The server refused",
                 platform::Utf8OfPath(file), "in", limit_, "passes; moved to",
                 std::string(kRejectedDir) + ":", why, "- control ID",
                 controlId);
  metrics::Upload().documentsRejected.fetch_add(1, std::memory_order_relaxed);
  if (onRejected_) onRejected_(file, why);
  return true;
}

void Rejects::Saved(const fs::path& file) {
  std::lock_guard lock(mu_);
  refusals_.erase(file);
}

errs::Error MoveToQueue(platform::Env* env, const fs::path& file,
                        std::string_view to) {
  const fs::path batch = file.parent_path();
  const fs::path port = PortDirOfMsg(file);
  const fs::path queue = port / to;
  const fs::path target = queue / batch.filename() / file.filename();
  if (auto [info, err] = env->Stat(target); err || info.exists) {
    return err ? err
               : errs::Error(platform::Utf8OfPath(target) +
                             " already exists; not replaced");
  }
  // The new directories first, so the renamed file is reachable after a
  // power cut.
  if (auto err = env->CreateDirs(target.parent_path())) return err;
  if (auto err = env->SyncDir(queue)) return err;
  if (auto err = env->SyncDir(port)) return err;
  if (auto err = env->RenameFile(file, target)) return err;
  if (auto err = env->SyncDir(target.parent_path())) return err;
  return env->SyncDir(batch);
}

std::pair<int, errs::Error> ResendRejected(platform::Env* env,
                                           const fs::path& dataDir) {
  auto [ports, err] = env->ListDir(dataDir);
  if (err) return {0, err};
  int moved = 0;
  errs::Error first;
  auto note = [&](errs::Error e) {
    if (e && !first) first = std::move(e);
  };
  for (const auto& p : ports) {
    if (!p.isDir || !spool::PortOfDirName(p.name)) continue;
    const fs::path rejected =
        platform::EntryPath(dataDir, p.name) / kRejectedDir;
    auto [info, statErr] = env->Stat(rejected);
    if (statErr || !info.exists) {
      note(statErr);
      continue;
    }
    auto [batches, listErr] = env->ListDir(rejected);
    note(listErr);
    for (const auto& b : batches) {
      if (!b.isDir || !spool::BatchNumber(b.name)) continue;
      const fs::path batch = platform::EntryPath(rejected, b.name);
      auto [files, filesErr] = env->ListDir(batch);
      note(filesErr);
      for (const auto& f : files) {
        if (f.isDir || !spool::MsgNumber(f.name)) continue;
        errs::Error moveErr =
            MoveToQueue(env, platform::EntryPath(batch, f.name), kResendDir);
        if (!moveErr) ++moved;
        note(std::move(moveErr));
      }
      env->Remove(batch);  // only when empty
    }
  }
  return {moved, first};
}

}  // namespace mllp
