// The spool drained through several sessions sharing one queue.
#include "upload/shared_drain.h"

#include <string>

#include "runtime/logwriter/log.h"
#include "settings/whole_number.h"
#include "support/tags/tags.h"

namespace upload {
namespace fs = std::filesystem;

std::pair<int, errs::Error> uploadSessionsSetting(
    const settings::Config& config) {
  auto [n, err] = settings::WholeNumberSetting(
      config.map,
      {"uploadSessions", 1, kMaxUploadSessions, 1, "uploading with 1 session"});
  // The cast is lossless: the value is either 1 or no larger than kMaxUploadSessions (64).
  return {static_cast<int>(n), err};
}

SharedDrain::SharedDrain(platform::Env* env, Paths ports, SavedFiles& saved,
                         const std::atomic<bool>* stop, Rejects* rejects)
    : env_(env),
      ports_(std::move(ports)),
      stop_(stop),
      rejects_(rejects),
      saved_(saved),
      state_(ports_.size()) {}

void SharedDrain::Work(kv6api::Session& sess) {
  while (std::optional<Claim> claim = take()) {
    bool refused = false;
    // A refusal below the limit is neither rejected nor held, so its error reaches finish and ends
    // the port for this pass.
    errs::Error err = submitFile(env_, sess, claim->file, &refused);
    bool rejected =
        err && refused && rejects_ && rejects_->Refused(claim->file, err);
    // Only transport-side errors are tested for being out of reach for now; a refusal never is.
    bool later = err && !refused && heldForNow(env_, claim->file, err);
    if (later) {
      logwriter::Log(tags::kMsgHeldSkipped, "left for the next pass:", err);
    }
    finish(*claim, rejected || later ? errs::Error() : std::move(err), rejected,
           later);
  }
}

std::optional<SharedDrain::Claim> SharedDrain::take() {
  std::unique_lock lock(mu_);
  while (port_ < ports_.size()) {
    // Checked on every turn, including after each wake from the wait, so a stop also ends sessions
    // that were waiting.
    if (stop_ && *stop_) return std::nullopt;
    Port& p = state_[port_];
    if (!p.done && next_ < files_.size()) {
      ++inFlight_;
      return Claim{port_, files_[next_++]};
    }
    // A rescan now would list the files in flight again, and moving on
    // would leave a failure of this port to be recorded after its end.
    if (inFlight_ > 0) {
      // Woken by finish's notify_all each time an outcome is recorded.
      cv_.wait(lock);
      continue;
    }
    if (p.done) {
      ++port_;
      files_.clear();
      next_ = 0;
      continue;
    }
    // Each round takes the oldest batch that still has messages; the rescan
    // also finds what the spool writer added meanwhile.
    auto [files, err] = spool::FirstNonEmptyBatchRemovingEmpty(
        env_, ports_[port_], saved_, later_);
    if (err) {
      p.err = errs::Error(tags::Tagged(
          p.scanned ? tags::kPortNotRescanned : tags::kPortNotScanned,
          err.text()));
    }
    p.scanned = true;
    // A scan error or an empty oldest batch ends the port. The tag on the error tells a failed
    // first scan from a failed rescan.
    p.done = err || files.empty();
    files_ = std::move(files);
    next_ = 0;
  }
  return std::nullopt;
}

void SharedDrain::finish(const Claim& claim, errs::Error err, bool rejected,
                         bool later) {
  errs::Error rmErr;
  // Only a saved file is removed. Its refusal count is cleared first, so a later file with the
  // same name starts again from zero.
  if (!err && !rejected && !later) {
    if (rejects_) rejects_->Saved(claim.file);
    rmErr = env_->Remove(claim.file);
  }
  {
    std::lock_guard lock(mu_);
    --inFlight_;
    Port& p = state_[claim.port];
    if (later) {
      later_.insert(claim.file);
      // Once kHeldInARow files in a row have been left for later with no save between, the port
      // hands out nothing more this pass.
      if (++p.heldInARow >= kHeldInARow) p.done = true;
    } else if (rejected) {
      // Set aside: neither saved nor a failure of the port.
    } else if (err) {
      if (!p.err) p.err = err;
      p.done = true;
    } else {
      ++p.saved;
      p.heldInARow = 0;
      // A saved file that could not be deleted goes into saved_, so later scans skip it instead of
      // uploading it again.
      if (rmErr) saved_.insert(claim.file);
    }
  }
  // Notifies after the lock is released, waking every session waiting in take.
  cv_.notify_all();
  if (rmErr) {
    logwriter::Log(tags::kSavedNotDeleted,
                   "saved on the server but not deleted:", rmErr);
  }
}

int SharedDrain::Saved() const {
  std::lock_guard lock(mu_);
  int total = 0;
  // The per-port counts are summed; rejected and held files are not among them.
  for (const Port& p : state_) total += p.saved;
  return total;
}

std::vector<std::pair<fs::path, errs::Error>> SharedDrain::Errors() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<fs::path, errs::Error>> out;
  for (size_t i = 0; i < state_.size(); ++i) {
    if (state_[i].err) out.emplace_back(ports_[i], state_[i].err);
  }
  return out;
}

}  // namespace upload
