// The uploader: a timer that starts an upload pass every period unless the
// previous pass still runs. A pass that finds spooled messages signs in,
// submits every port's messages, logs the total, rotates the account
// password when due and signs out. The messages go through one drain
// (drain.h): by default one session submits them one after the other in
// spool order; with the setting uploadSessions above 1, that many sessions
// submit side by side, all signed in with the credentials of the pass's first
// sign-in, and all signed out before that first session rotates the
// password and signs out, so no sign-in ever meets a password change.
// Stop lets the file being uploaded finish (and deletes it once saved) but
// starts no other, so a stopping gateway neither cuts off a save the server
// carries out nor leaves a saved message in the spool to go twice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/in_use.h"
#include "platform/thread.h"
#include "settings/filesettings.h"
#include "upload/drain.h"
#include "upload/pass_state.h"
#include "upload/rejects.h"
#include "upload/signin.h"

namespace upload {

struct UploaderOptions {
  std::chrono::milliseconds period{10000};
  AccountOptions account;  // HTTP time-out, error reports
  // Every file operation on the spool.
  platform::Env* env = platform::Env::Default();
  // How long a message file another program holds is waited for (each
  // open, delete and move) before the pass leaves it for the next one.
  platform::InUseBackOff inUse;
  // Told of every message file the server refused so often that it was
  // moved to its port's rejected/ folder, with the server's refusal.
  std::function<void(const std::filesystem::path&, const errs::Error&)>
      onRejected;
  // Starts the task of a pass or of an extra upload session; empty: a
  // thread with the system's default stack. Tests make it fail.
  std::function<std::pair<platform::Thread, errs::Error>(std::function<void()>)>
      startThread;
};

class Uploader {
 public:
  // NewUploader: the scheduler runs from here on; the first pass starts one
  // period later. path is the data directory holding the port directories.
  Uploader(std::filesystem::path path, settings::Settings& settings,
           UploaderOptions opts = {});
  // Stops the scheduler and waits for a running pass to end.
  ~Uploader();
  // Starts no more passes and no more files, and waits up to limit for the
  // running pass to finish the files it has in flight and sign out. True
  // when no pass runs any more.
  bool Stop(std::chrono::milliseconds limit);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // One upload pass, then its outcome written to the data directory's
  // state file (pass_state.h). The scheduler runs it on a thread of its
  // own; tests may call it directly (with a period long enough that none
  // overlaps).
  void RunPass();

 private:
  void spin();
  // The scheduler's loop; exceptions escape to spin.
  void schedule();
  std::pair<platform::Thread, errs::Error> start(std::function<void()> fn);
  struct Outcome {
    const char* result;  // kPassIdle, kPassUploaded or kPassFailed
    int uploaded = 0;
    bool signedIn = false;
    errs::Error signInError = {};
  };
  // The pass itself.
  Outcome pass();
  // Drains through first and sessions - 1 more sessions, each signed in
  // and out on a thread of its own. The count saved.
  int drainWith(kv6api::Session& first, int sessions, Drain& drain);

  const std::filesystem::path path_;
  settings::Settings& settings_;
  const UploaderOptions opts_;
  Account account_;
  // opts_.env for the message files (the passes and rejects_): waits for a
  // file another program holds.
  platform::InUseRetryEnv spoolEnv_;
  SavedFiles saved_;  // used by the pass alone
  Rejects rejects_;   // refusals per file, across passes
  PassState state_;   // used by the pass alone

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;  // a pass runs; cleared by its done signal
  bool stop_ = false;
  std::condition_variable passDone_;  // running_ cleared
  // Read by the pass between files, without the lock.
  std::atomic<bool> stopping_{false};
  platform::Thread pass_;
  std::thread scheduler_;
};

std::unique_ptr<Uploader> NewUploader(std::filesystem::path path,
                                      settings::Settings& settings,
                                      UploaderOptions opts = {});

}  // namespace upload
