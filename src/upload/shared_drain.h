// Draining the spool through several signed-in sessions at once, for a
// slow link where every request waits a round trip. The sessions share one
// queue: each message file is handed to exactly one session in a pass, and
// deleted once its document is saved. A port's oldest batch is rescanned
// (which finds new messages and removes older empty batch directories) only
// when no file of it is in flight, so a file still being uploaded is never
// listed twice nor removed. Ports are drained one after the other; a port
// hands out no more files after its first failure, and what was not saved
// stays for the next pass, as with a single session; a file out of reach
// for now (heldForNow) is left for the next pass, and after kHeldInARow of
// them in a row the rest of the port too. Order across messages
// is not kept: each session saves its message when its own requests are
// done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kv6api/session.h"
#include "platform/env.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"
#include "upload/rejects.h"
#include "upload/spool_reader.h"

namespace upload {

// The most sessions uploadSessions may ask for.
inline constexpr int kMaxUploadSessions = 64;

// The number of sessions the settings ask for: 1 when uploadSessions is
// absent. A value that is not a whole number from 1 to kMaxUploadSessions
// is refused with an error naming it, and 1 comes with the error.
std::pair<int, errs::Error> uploadSessionsSetting(
    const settings::Config& config);

class SharedDrain {
 public:
  // saved: as for uploadPort; the drain adds to it and skips what it holds.
  // Once *stop is set no further file is handed out. A file the server
  // refused is counted in rejects (when given); once rejects sets it aside
  // its port goes on.
  SharedDrain(platform::Env* env, Paths ports, SavedFiles& saved,
              const std::atomic<bool>* stop = nullptr,
              Rejects* rejects = nullptr);
  SharedDrain(const SharedDrain&) = delete;
  SharedDrain& operator=(const SharedDrain&) = delete;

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
    bool scanned = false;  // its first scan was made
    bool done = false;     // hands out no more files
    int saved = 0;
    int heldInARow = 0;  // files left for later since the last one saved
    errs::Error err;
  };
  struct Claim {
    size_t port;
    std::filesystem::path file;
  };

  // The next file for a session, or none when every port is done. Waits
  // while the files handed out are all in flight.
  std::optional<Claim> take();
  // Records the outcome of a claimed file's upload: saved, failed with
  // err, set aside as rejected, or left for a later pass.
  void finish(const Claim& claim, errs::Error err, bool rejected, bool later);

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
  Paths files_;              // its files from the last scan
  size_t next_ = 0;          // the first of files_ not yet handed out
  int inFlight_ = 0;         // handed out, outcome not yet recorded
};

}  // namespace upload
