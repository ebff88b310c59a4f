// The upload drain: the spool of every port submitted to the server, one
// document per message file, each file deleted once its document is saved.
// One or more signed-in sessions share one queue (each calls Work): each
// message file is handed to exactly one session in a pass. With one session
// the files go one after the other in spool order, oldest batch and message
// first; with several, each session saves its message when its own
// requests are done, so order across messages is not kept.
//
// Ports are drained one after the other, in the order given. A port is
// listed once a round (spool::FirstNonEmptyBatchRemovingEmpty: the oldest
// batch that has messages, which also finds what the spool writer added
// meanwhile and removes older empty batches); the next round begins only
// once no file of the last is in flight, so a file still being uploaded is
// never listed twice nor removed. Waiting makes the first round of the
// ports it looks at, so a pass that finds work lists no port twice.
//
// What becomes of each file handed out is decided in one place (done):
//   saved      the server saved it: delivery line, file deleted, counted;
//   set aside  the server refused it too often: moved to rejected/ (Rejects);
//   later      out of reach for now (heldForNow): left for the next pass,
//              and after kHeldInARow of them in a row the rest of the port;
//   failed     anything else: the port hands out no more files and its
//              error is logged (tags::kPortUploadFailed); what was not
//              saved stays for the next pass.
// Every file operation goes through env.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv6api/session.h"
#include "platform/env.h"
#include "settings/filesettings.h"
#include "spool/spool_scan.h"
#include "support/errs/errs.h"
#include "upload/rejects.h"

namespace upload {

using Paths = spool::Paths;

// Message files whose documents the server has saved but which could not be
// deleted. The drain treats them as gone so that they are not submitted
// again; retryDeletes removes them later.
using SavedFiles = spool::PathSet;

// Deletes the files of saved again; forgets those that are gone.
void retryDeletes(platform::Env* env, SavedFiles& saved);

// Whether err, the failure to submit file, comes from the file alone being
// out of reach for the moment: another program holds it (a scanner, a
// removal pending), or it is gone since it was listed. The next pass tries
// such a file again; the pass goes on with the next.
bool heldForNow(platform::Env* env, const std::filesystem::path& file,
                const errs::Error& err);
// Files out of reach in a row that end a port's turn (a backup agent
// holding the whole spool): the rest waits for the next pass, without an
// error.
inline constexpr int kHeldInARow = 3;

// The most sessions uploadSessions may ask for.
inline constexpr int kMaxUploadSessions = 64;

// The number of sessions the settings ask for: 1 when uploadSessions is
// absent. A value that is not a whole number from 1 to kMaxUploadSessions
// is refused with an error naming it, and 1 comes with the error.
std::pair<int, errs::Error> uploadSessionsSetting(
    const settings::Config& config);

class Drain {
 public:
  // ports: the port directories, in the order to drain them. saved: the
  // drain adds to it and skips what it holds. Once *stop is set no further
  // file is handed out. A file the server refused is counted in rejects
  // (when given); once rejects sets it aside its port goes on.
  Drain(platform::Env* env, Paths ports, SavedFiles& saved,
        const std::atomic<bool>* stop = nullptr, Rejects* rejects = nullptr);
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Before any Work: whether a message waits, from the first round of the
  // ports up to the first that has one. A port's listing failure ends the
  // look (tagged tags::kWaitingPortScan); the ports after it are not
  // looked at.
  std::pair<bool, errs::Error> Waiting();

  // Uploads the files handed out to it through sess until none is left.
  // Each session's thread calls it; the calls run at the same time.
  void Work(kv6api::Session& sess);

  // Once every Work has returned: how many messages the server saved.
  int Saved() const;
  // Once every Work has returned: the first error of each port that had
  // one, in port order, as (port directory, error).
  std::vector<std::pair<std::filesystem::path, errs::Error>> Errors() const;

 private:
  struct Port {
    bool scanned = false;  // its first round was listed
    bool done = false;     // hands out no more files
    int saved = 0;
    int heldInARow = 0;  // files left for later since the last one saved
    errs::Error err;
  };
  struct Claim {
    size_t port;
    std::filesystem::path file;
  };
  enum class Fate { kSaved, kSetAside, kLater, kFailed };

  // The next file for a session, or none when every port is done. Waits
  // while the files handed out are all in flight.
  std::optional<Claim> take();
  // Lists the next round of the port being drained into files_; the
  // listing's error, untagged. Called with mu_ held.
  errs::Error listRound();
  // Records err as the port's failure (its first one is logged); the port
  // hands out no more files. Called with mu_ held.
  void fail(Port& p, errs::Error err);
  // The one place that decides a claimed file's fate from the outcome of
  // its submission, acts on the file and records it. controlId: its
  // message's, from the bytes the upload read, for the log.
  void done(const Claim& claim, errs::Error err, const std::string& controlId);
  // The fate of file whose submission ended with err. A refusal counts in
  // rejects_, which may set the file aside.
  Fate fateOf(const std::filesystem::path& file, const errs::Error& err,
              const std::string& controlId);

  platform::Env* const env_;
  const Paths ports_;
  const std::atomic<bool>* const stop_;
  Rejects* const rejects_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // a file in flight is done
  SavedFiles& saved_;
  spool::PathSet later_;     // out of reach for now: for the next pass
  std::vector<Port> state_;  // by port, as ports_
  size_t port_ = 0;          // the port being drained
  Paths files_;              // its files from the last listing
  size_t next_ = 0;          // the first of files_ not yet handed out
  int inFlight_ = 0;         // handed out, outcome not yet recorded
};

}  // namespace upload
