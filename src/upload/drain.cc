// The spool drained through one or more sessions sharing one queue.
#include "upload/drain.h"

#include <algorithm>
#include <string>

#include "kv6api/document.h"
#include "runtime/logwriter/log.h"
#include "settings/whole_number.h"
#include "spool/msg_header.h"
#include "support/tags/tags.h"
#include "upload/delivery_line.h"

namespace upload {
namespace fs = std::filesystem;

// A file leaves saved only when its Remove reports no error; a file whose removal fails again
// stays for a later call.
void retryDeletes(platform::Env* env, SavedFiles& saved) {
  std::erase_if(saved,
                [env](const fs::path& file) { return !env->Remove(file); });
}

bool heldForNow(platform::Env* env, const fs::path& file,
                const errs::Error& err) {
  // A file another program holds counts as held without a Stat.
  if (err.kind() == errs::Kind::kInUse) return true;
  // Otherwise the file counts as held only if Stat succeeds and finds it gone; a Stat error or a
  // file still present makes the outcome a failure.
  auto [info, statErr] = env->Stat(file);
  return !statErr && !info.exists;
}

std::pair<int, errs::Error> uploadSessionsSetting(
    const settings::Config& config) {
  auto [n, err] = settings::WholeNumberSetting(
      config.map,
      {"uploadSessions", 1, kMaxUploadSessions, 1, "uploading with 1 session"});
  // The narrowing cannot lose digits, since the setting is bounded by kMaxUploadSessions.
  return {static_cast<int>(n), err};
}

// state_ is sized from the member ports_, which is declared earlier and so already holds the moved
// paths: one Port per directory.
Drain::Drain(platform::Env* env, Paths ports, SavedFiles& saved,
             const std::atomic<bool>* stop, Rejects* rejects)
    : env_(env),
      ports_(std::move(ports)),
      stop_(stop),
      rejects_(rejects),
      saved_(saved),
      state_(ports_.size()) {}

std::pair<bool, errs::Error> Drain::Waiting() {
  std::lock_guard lock(mu_);
  // Stops at the first port with files, leaving port_ and files_ there, so take hands out that
  // round without listing it again. The ports passed over are already marked done by their empty
  // listing.
  for (; port_ < ports_.size(); ++port_) {
    if (errs::Error err = listRound()) {
      return {false, tags::Wrap(tags::kWaitingPortScan, err)};
    }
    if (!files_.empty()) return {true, {}};
  }
  return {false, {}};
}

void Drain::Work(kv6api::Session& sess) {
  std::string head;  // the file's first bytes, as the upload read them
  while (std::optional<Claim> claim = take()) {
    errs::Error err = kv6api::SubmitDocument(sess, env_, claim->file, &head);
    done(*claim, std::move(err), spool::ParseMsgHeader(head).controlId);
  }
}

std::optional<Drain::Claim> Drain::take() {
  std::unique_lock lock(mu_);
  while (port_ < ports_.size()) {
    // Checked before each handout and after each wake, so a set stop ends this session's loop.
    if (stop_ && *stop_) return std::nullopt;
    Port& p = state_[port_];
    if (!p.done && next_ < files_.size()) {
      // Counted under mu_ before the file is returned, so no other session starts a new listing
      // while it is out.
      ++inFlight_;
      return Claim{port_, files_[next_++]};
    }
    // A new round now would list the files in flight again, and moving on
    // would leave a failure of this port to be recorded after its end.
    if (inFlight_ > 0) {
      // Woken by done; everything is checked again because another session may have moved port_
      // meanwhile.
      cv_.wait(lock);
      continue;
    }
    if (p.done) {
      ++port_;
      files_.clear();
      next_ = 0;
      continue;
    }
    // Taken before listRound, which sets scanned.
    const bool first = !p.scanned;
    // Whether it fails or finds nothing, listRound marks the port done, so the next turn of the
    // loop moves to the next port.
    if (errs::Error err = listRound()) {
      fail(p,
           tags::Wrap(first ? tags::kPortNotScanned : tags::kPortNotRescanned,
                      err));
    }
  }
  return std::nullopt;
}

errs::Error Drain::listRound() {
  Port& p = state_[port_];
  auto [files, err] = spool::FirstNonEmptyBatchRemovingEmpty(
      env_, ports_[port_], saved_, later_);
  p.scanned = true;
  // A round that finds no files ends the port without an error.
  p.done = err || files.empty();
  files_ = std::move(files);
  next_ = 0;
  return err;
}

void Drain::fail(Port& p, errs::Error err) {
  p.done = true;
  // Only the first error is kept and logged; later ones only keep the port done.
  if (p.err) return;
  logwriter::Log(tags::kPortUploadFailed, err);
  p.err = std::move(err);
}

Drain::Fate Drain::fateOf(const fs::path& file, const errs::Error& err,
                          const std::string& controlId) {
  if (!err) return Fate::kSaved;
  if (err.kind() == errs::Kind::kRefused) {
    return rejects_ && rejects_->Refused(file, err, controlId) ? Fate::kSetAside
                                                               : Fate::kFailed;
  }
  return heldForNow(env_, file, err) ? Fate::kLater : Fate::kFailed;
}

void Drain::done(const Claim& claim, errs::Error err,
                 const std::string& controlId) {
  // The fate and the file actions run without mu_, so other sessions go on uploading meanwhile;
  // only the bookkeeping below takes the lock.
  const Fate fate = fateOf(claim.file, err, controlId);
  errs::Error rmErr;
  if (fate == Fate::kSaved) {
    // Before the removal: the file's time of writing is its receipt's.
    LogDelivered(env_, claim.file, controlId);
    if (rejects_) rejects_->Saved(claim.file);
    rmErr = env_->Remove(claim.file);
  } else if (fate == Fate::kLater) {
    logwriter::Log(tags::kMsgHeldSkipped, "left for the next pass:", err);
  }
  {
    std::lock_guard lock(mu_);
    --inFlight_;
    Port& p = state_[claim.port];
    switch (fate) {
      case Fate::kSaved:
        ++p.saved;
        p.heldInARow = 0;
        // Inserted under mu_ because listRound hands saved_ to the listing.
        if (rmErr) saved_.insert(claim.file);
        break;
      case Fate::kSetAside:  // neither saved nor a failure of the port
        break;
      case Fate::kLater:
        later_.insert(claim.file);
        // With kHeldInARow at 3, three held files in a row end the port's turn; a save in between
        // resets the count.
        if (++p.heldInARow >= kHeldInARow) p.done = true;
        break;
      case Fate::kFailed:
        fail(p, std::move(err));
        break;
    }
  }
  // Wakes sessions waiting in take for inFlight_ to fall.
  cv_.notify_all();
  if (rmErr) {
    logwriter::Log(tags::kSavedNotDeleted,
                   "saved on the server but not deleted:", rmErr);
  }
}

int Drain::Saved() const {
  std::lock_guard lock(mu_);
  int total = 0;
  for (const Port& p : state_) total += p.saved;
  return total;
}

std::vector<std::pair<fs::path, errs::Error>> Drain::Errors() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<fs::path, errs::Error>> out;
  for (size_t i = 0; i < state_.size(); ++i) {
    if (state_[i].err) out.emplace_back(ports_[i], state_[i].err);
  }
  return out;
}

}  // namespace upload
