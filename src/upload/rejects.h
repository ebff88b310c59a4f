// Documents the server refuses. A message the server will not save (it
// answers the save with a refusal of its own, not a transport failure)
// would otherwise stop its port at every pass for ever. The uploader counts
// the refusals of each file; once the server has refused a file in
// rejectAfterPasses passes, the file moves out of the queue to
//   portNNNN/rejected/batchNNNNNNNNN/msgNNNNNNNNN
// (kept until an operator acts; the gateway never deletes it; a name taken
// there, as numbers repeat once a spool was emptied, puts it in the next
// batch where its name is free), is logged with the server's reason and
// the port goes on with its next message.
// ResendRejected (the command "resend") moves every rejected file to
//   portNNNN/resend/batchNNNNNNNNN/msgNNNNNNNNN
// which the uploader drains before the spool, under the same rules.
// The counts live in memory: a restart of the gateway starts them again.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/env.h"
#include "settings/filesettings.h"
#include "spool/spool_layout.h"
#include "support/errs/errs.h"

namespace upload {

inline constexpr std::string_view kRejectedDir = "rejected";
inline constexpr std::string_view kResendDir = spool::kResendDir;
// Passes that refuse a file before it is rejected, when the setting is
// absent, and the most the setting may ask for.
inline constexpr int kDefaultRejectAfterPasses = 5;
inline constexpr int kMaxRejectAfterPasses = 1000;

// The number of passes rejectAfterPasses asks for: kDefaultRejectAfterPasses
// when absent. A value that is not a whole number from 1 to
// kMaxRejectAfterPasses is refused with an error naming it, and the default
// comes with the error.
std::pair<int, errs::Error> rejectAfterPassesSetting(
    const settings::Config& config);

// The port directory of a message file in its files/ or resend/ tree.
inline std::filesystem::path PortDirOfMsg(const std::filesystem::path& file) {
  return file.parent_path().parent_path().parent_path();
}

class Rejects {
 public:
  // onRejected: told the file and the server's refusal once a file is
  // rejected (the program reports an error event); may be empty.
  Rejects(platform::Env* env,
          std::function<void(const std::filesystem::path&, const errs::Error&)>
              onRejected = {});

  // Sets the number of refusing passes that rejects a file.
  void SetLimit(int passes);
  // Counts a refusal of file by the server (why: the refusal; controlId:
  // its message's, for the log). True when this was the limit-th and the
  // file has been moved to rejected/: the caller goes on with the next
  // file. Safe from several sessions.
  bool Refused(const std::filesystem::path& file, const errs::Error& why,
               const std::string& controlId);
  // Forgets file's refusals (it was saved).
  void Saved(const std::filesystem::path& file);

 private:
  platform::Env* const env_;
  const std::function<void(const std::filesystem::path&, const errs::Error&)>
      onRejected_;
  std::mutex mu_;
  int limit_ = kDefaultRejectAfterPasses;
  std::map<std::filesystem::path, int> refusals_;
};

// Moves file (portNNNN/<queue>/batchN/msgM) to portNNNN/<to>/batchN/msgM,
// durably: the new name and the old one's removal are flushed. A file
// already at the target is never replaced: the file goes to msgM of the
// first later batch of <to> where that name is free. Returns the new path.
std::pair<std::filesystem::path, errs::Error> MoveToQueue(
    platform::Env* env, const std::filesystem::path& file, std::string_view to);

// Moves every file under portNNNN/rejected/ of each port directory of
// dataDir to portNNNN/resend/, where the uploader takes it at its next
// pass, and logs each with its control ID (tags::kRejectedMovedBack). Works
// whether the gateway runs or not. The number of files moved; the first
// error, after moving all it could.
std::pair<int, errs::Error> ResendRejected(
    platform::Env* env, const std::filesystem::path& dataDir);

}  // namespace upload
