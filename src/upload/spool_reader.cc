// Submission of a port's messages.
#include "upload/spool_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "kv6api/document.h"
#include "runtime/logwriter/log.h"
#include "spool/spool_layout.h"
#include "support/tags/tags.h"
#include "upload/delivery_line.h"
#include "upload/rejects.h"

namespace upload {
namespace fs = std::filesystem;

namespace {

// Tags err's text with tag and builds a new error from that text, so the caller's log names the
// step that failed before the cause.
errs::Error wrap(std::string_view tag, const errs::Error& err) {
  return errs::Error(tags::Tagged(tag, err.text()));
}

}  // namespace

bool heldForNow(platform::Env* env, const fs::path& file,
                const errs::Error& err) {
  // A failed Stat counts as not held, so the original error stands and ends the port.
  if (err.kind() == errs::Kind::kInUse) return true;
  auto [info, statErr] = env->Stat(file);
  return !statErr && !info.exists;
}

errs::Error submitFile(platform::Env* env, kv6api::Session& sess,
                       const fs::path& file, bool* refused) {
  errs::Error err = kv6api::SubmitDocument(sess, env, file);
  if (refused) *refused = err.kind() == errs::Kind::kRefused;
  if (!err) LogDelivered(env, file);
  return err;
}

std::pair<int, errs::Error> uploadPort(platform::Env* env,
                                       kv6api::Session& sess,
                                       const fs::path& path, SavedFiles& saved,
                                       const std::atomic<bool>* stop,
                                       Rejects* rejects) {
  int numMsg = 0;
  spool::PathSet later;  // held by another program: for the next pass
  int heldInARow = 0;
  // This first scan only separates an empty port from a scan failure, which gets its own tag.
  auto [first, err] = spool::FirstNonEmptyBatchRemovingEmpty(env, path, saved);
  if (err) return {0, wrap(tags::kPortNotScanned, err)};
  if (first.empty()) return {0, {}};
  // Each round takes the oldest batch that still has messages; the rescan
  // also finds what the spool writer added meanwhile.
  while (true) {
    // later goes into every rescan so that files held this pass stay out of the listings and are
    // not submitted again.
    auto [files, rescanErr] =
        spool::FirstNonEmptyBatchRemovingEmpty(env, path, saved, later);
    if (rescanErr) return {numMsg, wrap(tags::kPortNotRescanned, rescanErr)};
    if (files.empty()) return {numMsg, {}};
    for (const fs::path& file : files) {
      if (stop && *stop) return {numMsg, {}};
      bool refused = false;
      if (auto subErr = submitFile(env, sess, file, &refused)) {
        // A refused file that rejects does not yet set aside falls through to the final return and
        // ends the port with the refusal.
        if (refused && rejects && rejects->Refused(file, subErr)) continue;
        if (!refused && heldForNow(env, file, subErr)) {
          later.insert(file);
          logwriter::Log(tags::kMsgHeldSkipped,
                         "left for the next pass:", subErr);
          // With kHeldInARow = 3, three held files without a save between them end the port
          // without an error; a save resets the count.
          if (++heldInARow == kHeldInARow) return {numMsg, {}};
          continue;
        }
        return {numMsg, subErr};
      }
      if (rejects) rejects->Saved(file);
      ++numMsg;
      heldInARow = 0;
      // An undeletable file goes into saved so that rescans skip it; it already counts as saved.
      if (auto rmErr = env->Remove(file)) {
        saved.insert(file);
        logwriter::Log(tags::kSavedNotDeleted,
                       "saved on the server but not deleted:", rmErr);
      }
    }
  }
}

void retryDeletes(platform::Env* env, SavedFiles& saved) {
  // Keeps only the files whose Remove failed again.
  std::erase_if(saved,
                [env](const fs::path& file) { return !env->Remove(file); });
}

}  // namespace upload
