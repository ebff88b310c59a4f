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

namespace upload {
namespace fs = std::filesystem;

std::pair<int, errs::Error> rejectAfterPassesSetting(
    const settings::Config& config) {
  // Built once, on the first call, from the default: "rejecting after 5 passes".
  static const std::string fallback =
      "rejecting after " + std::to_string(kDefaultRejectAfterPasses) +
      " passes";
  auto [n, err] = settings::WholeNumberSetting(
      config.map, {"rejectAfterPasses", 1, kMaxRejectAfterPasses,
                   kDefaultRejectAfterPasses, fallback});
  // The cast loses nothing: the value is either the default or a whole number no larger than
  // kMaxRejectAfterPasses (1000).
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

bool Rejects::Refused(const fs::path& file, const errs::Error& why,
                      const std::string& controlId) {
  {
    std::lock_guard lock(mu_);
    // The count is raised under the lock, which is then released so that other sessions do not
    // wait on file-system calls. With limit_ 5, the first four refusals of a file return false and
    // the fifth moves it. A count already at or above a limit lowered by SetLimit moves the file
    // at its next refusal.
    if (++refusals_[file] < limit_) return false;
  }
  auto [target, err] = MoveToQueue(env_, file, kRejectedDir);
  if (err) {
    // It stays in the queue and is tried, and counted, again.
    logwriter::Log(tags::kRejectNotMoved,
                   "a refused message could not be set aside:", err);
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // The count is dropped only after a successful move. After a failed move it stays at or above
    // the limit, so the next refusal tries the move again at once.
    refusals_.erase(file);
  }
  std::string said = why.text();
  // MoveToQueue keeps the batch name when msgM is free there, so a different batch directory name
  // means freeNameIn had to go on to a later batch.
  if (target.parent_path().filename() != file.parent_path().filename()) {
    said +=
        " - its name was taken there: kept as " + platform::Utf8OfPath(target);
  }
  logwriter::Log(tags::kRejected, "The server refused",
                 platform::Utf8OfPath(file), "in", limit_, "passes; moved to",
                 std::string(kRejectedDir) + ":", said, "- control ID",
                 controlId);
  metrics::Upload().documentsRejected.fetch_add(1, std::memory_order_relaxed);
  // Called outside the lock, after the file is in rejected/ and the count is gone.
  if (onRejected_) onRejected_(file, why);
  return true;
}

void Rejects::Saved(const fs::path& file) {
  std::lock_guard lock(mu_);
  refusals_.erase(file);
}

namespace {

// Where file (portNNNN/<queue>/batchN/msgM) goes in queue: batchN/msgM, or,
// when that name is taken (numbers repeat once a spool was emptied), msgM
// in the first batch after N where it is free. The name the server sees
// stays; both files are kept.
std::pair<fs::path, errs::Error> freeNameIn(platform::Env* env,
                                            const fs::path& queue,
                                            const fs::path& file) {
  const std::string batchName =
      platform::Utf8OfPath(file.parent_path().filename());
  // A batch name that BatchNumber cannot read starts the search at batch 0. Example: for
  // files/batch7/msg3, with rejected/batch7/msg3 taken and rejected/batch8 lacking msg3, the
  // result is rejected/batch8/msg3. The loop ends only at a free name or at a Stat error.
  int64_t n = spool::BatchNumber(batchName).value_or(0);
  for (;; ++n) {
    fs::path target =
        platform::EntryPath(queue, spool::BatchDirName(n)) / file.filename();
    auto [info, err] = env->Stat(target);
    if (err) return {{}, err};
    if (!info.exists) return {target, {}};
  }
}

}  // namespace

std::pair<fs::path, errs::Error> MoveToQueue(platform::Env* env,
                                             const fs::path& file,
                                             std::string_view to) {
  const fs::path batch = file.parent_path();
  // Three levels up: portNNNN/<queue>/batchN/msgM gives portNNNN.
  const fs::path port = PortDirOfMsg(file);
  const fs::path queue = port / to;
  errs::Error err;
  // A pass may remove the batch just made, found empty, before the file is
  // in it: make it again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto [target, nameErr] = freeNameIn(env, queue, file);
    if (nameErr) return {{}, nameErr};
    // The new directories first, so the renamed file is reachable after a
    // power cut.
    if ((err = env->CreateDirs(target.parent_path()))) return {{}, err};
    if ((err = env->SyncDir(queue))) return {{}, err};
    if ((err = env->SyncDir(port))) return {{}, err};
    err = env->RenameFile(file, target);
    // Only a failed rename whose target batch directory has gone is taken as that race and
    // retried; any other failure returns at once. After three such races, the last rename error is
    // returned.
    if (err && !env->Stat(target.parent_path()).first.exists) continue;
    if (err) return {{}, err};
    // Syncing the new batch keeps the new name, and syncing the old batch keeps the old name's
    // removal, so after a crash the file is found in exactly one queue.
    if ((err = env->SyncDir(target.parent_path()))) return {{}, err};
    if ((err = env->SyncDir(batch))) return {{}, err};
    return {target, {}};
  }
  return {{}, err};
}

std::pair<int, errs::Error> ResendRejected(platform::Env* env,
                                           const fs::path& dataDir) {
  auto [ports, err] = env->ListDir(dataDir);
  if (err) return {0, err};
  int moved = 0;
  errs::Error first;
  // Only the first error is kept; every later one is dropped so the walk goes on.
  auto note = [&](errs::Error e) {
    if (e && !first) first = std::move(e);
  };
  for (const auto& p : ports) {
    // Only directories whose names PortOfDirName accepts are taken as ports; other entries of
    // dataDir are ignored.
    if (!p.isDir || !spool::PortOfDirName(p.name)) continue;
    const fs::path rejected =
        platform::EntryPath(dataDir, p.name) / kRejectedDir;
    auto [info, statErr] = env->Stat(rejected);
    // A port without rejected/ is skipped with no error, since note ignores an empty one.
    if (statErr || !info.exists) {
      note(statErr);
      continue;
    }
    auto [batches, listErr] = env->ListDir(rejected);
    // A listing error is noted, and the port goes on with whatever entries were listed.
    note(listErr);
    for (const auto& b : batches) {
      if (!b.isDir || !spool::BatchNumber(b.name)) continue;
      const fs::path batch = platform::EntryPath(rejected, b.name);
      auto [files, filesErr] = env->ListDir(batch);
      note(filesErr);
      for (const auto& f : files) {
        if (f.isDir || !spool::MsgNumber(f.name)) continue;
        const fs::path file = platform::EntryPath(batch, f.name);
        // Read before the move, while the file is still at its old path.
        const std::string controlId = ControlIdOf(env, file);
        auto [target, moveErr] = MoveToQueue(env, file, kResendDir);
        note(std::move(moveErr));
        // An empty target means the move failed: the file stays in rejected/ and is not counted.
        if (target.empty()) continue;
        ++moved;
        logwriter::Log(tags::kRejectedMovedBack, "Resending",
                       platform::Utf8OfPath(file), "control ID",
                       controlId + ": moved to", platform::Utf8OfPath(target));
      }
      env->Remove(batch);  // only when empty
    }
  }
  // moved counts every file placed in resend/, even when a later one failed.
  return {moved, first};
}

}  // namespace upload
