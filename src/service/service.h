// The gateway as one startable object. Start runs the start-up task: it
// lays out the data directory, locks it (data_lock.h: a gateway already
// running on it ends this process with an error naming it), routes the
// process logger to the daily log files, starts a port listener (with its spool
// writer) for every port directory (spool::PortOfDirName; port5932 when there
// is none) and the uploader, then waits for the stop. Every directory listened
// for is one the uploader reads. Stop closes the listeners at once, so that a
// gateway started right after binds their ports, ends the start-up task and
// lets the uploader finish the file it is uploading; connections already
// accepted and the spool writers go on, since in the service the process ends
// right after. Destroying the object (tests) stops and joins every part it
// started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "intake/pool.h"
#include "intake/port_listener.h"
#include "platform/env.h"
#include "runtime/logwriter/logwriter.h"
#include "settings/filesettings.h"
#include "upload/uploader.h"

namespace mllp {

struct MllpServiceOptions {
  // Empty: DataDir(), "mllp" beside the program.
  std::filesystem::path data_dir;
  // The longest Start waits for the start-up task to be running, and Stop
  // for it to end.
  std::chrono::milliseconds start_wait{5000};
  std::chrono::milliseconds stop_wait{7000};
  // How often the data directory is looked at for a pause.
  std::chrono::milliseconds pause_check{250};
  logwriter::LogWriterOptions log;
  // Their env is replaced by the service's.
  IntakeOptions intake;
  UploaderOptions upload;
  // Every file operation of the service, its batch writers and uploader.
  platform::Env* env = platform::Env::Default();
};

class MllpService {
 public:
  enum class Phase { kIdle, kStarting, kRunning, kEnded };

  MllpService(Settings& settings, Pool& pool, MllpServiceOptions opts = {});
  ~MllpService();
  MllpService(const MllpService&) = delete;
  MllpService& operator=(const MllpService&) = delete;

  // Starts the start-up task and waits until it runs every part, or at
  // most start_wait.
  void Start();
  // Closes every listener, ends the start-up task and waits for its end,
  // then for the uploader to finish the files in flight, all in at most
  // stop_wait; what has been logged is in the log file on return.
  void Stop();

  Phase phase() const { return phase_.load(); }
  // The port directories listened on, in start order, with the TCP port
  // each listener opened.
  std::vector<std::pair<std::filesystem::path, int>> Listening();
  // The state of every port, in start order.
  std::vector<PortState> PortStates();

 private:
  void startup();
  // Until Stop; meanwhile pauses and unpauses the ports as the file
  // spool::kPausedFile appears in and leaves dataDir.
  void blockTillStopped(const std::filesystem::path& dataDir);
  void setPhase(Phase p);
  // Creates the listener of port directory dir and starts it, unless the
  // service is stopping.
  void listen(const std::filesystem::path& dir);

  Settings& settings_;
  Pool& pool_;
  MllpServiceOptions opts_;
  std::atomic<Phase> phase_{Phase::kIdle};
  std::thread task_;

  // stop_, the phase changes and what the start-up task created (kept for
  // Stop and the destructor).
  std::mutex mu_;
  std::condition_variable cv_;  // stop_ or phase_ changed
  bool stop_ = false;
  // Held until the object goes, after every part below it has ended.
  std::unique_ptr<platform::FileLock> dirLock_;
  std::shared_ptr<logwriter::LogWriter> log_;
  std::vector<std::unique_ptr<PortListener>> portListeners_;
  std::vector<std::thread> listenThreads_;
  std::unique_ptr<Uploader> uploader_;
};

}  // namespace mllp
