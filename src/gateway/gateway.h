// The gateway as one startable object. Start runs the start-up task: it
// lays out the data directory, locks it (data_lock.h: a gateway already
// running on it ends this process with an error naming it), routes the
// process logger to the daily log files, makes a spool writer and a port
// listener serving it for every port directory (spool::PortOfDirName; port5932
// when there is none) and opens every port before any journal is replayed
// or the uploader starts, so a gateway that cannot serve ends without
// touching the spool; then it starts the listeners and the uploader and
// waits for the stop, keeping the lock file in place meanwhile. Every directory
// listened for is one the uploader reads. Stop closes the listeners at once, so
// that a gateway started right after binds their ports, ends the start-up task
// and lets the uploader finish the file it is uploading; connections already
// accepted and the spool writers go on, since in the service the process ends
// right after. Destroying the object (tests) stops and joins every part it
// started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "intake/pool.h"
#include "intake/port_listener.h"
#include "platform/env.h"
#include "runtime/logwriter/logwriter.h"
#include "settings/filesettings.h"
#include "upload/uploader.h"

namespace gateway {

class DataDirLock;

struct GatewayOptions {
  // Empty: DataDir(), "mllp" beside the program.
  std::filesystem::path dataDir;
  // The longest Start waits for the start-up task to be running, and Stop
  // for it to end.
  std::chrono::milliseconds startWait{5000};
  std::chrono::milliseconds stopWait{7000};
  // How often the data directory is looked at for a pause.
  std::chrono::milliseconds pauseCheck{250};
  logwriter::LogWriterOptions log;
  // Their env is replaced by the service's; the journal of each port's
  // writer is the "intakeJournal" setting's (NewSpoolWriter).
  intake::IntakeOptions intake;
  intake::SpoolWriterOptions spool;
  upload::UploaderOptions upload;
  // Every file operation of the service, its batch writers and uploader.
  platform::Env* env = platform::Env::Default();
  // How often the running gateway makes sure its lock file is still there.
  std::chrono::milliseconds lockCheckEvery{1000};
  // Called on the start-up task once every port is open, before the spool
  // is touched; what else listens on a port (metrics) starts here, so it
  // can never take an intake port's number first.
  std::function<void()> onPortsOpen;
};

class Gateway {
 public:
  enum class Phase { kIdle, kStarting, kRunning, kEnded };

  Gateway(settings::Settings& settings, intake::Pool& pool,
          GatewayOptions opts = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts the start-up task and waits until it runs every part, or at
  // most startWait.
  void Start();
  // Closes every listener, ends the start-up task and waits for its end,
  // then for the uploader to finish the files in flight, all in at most
  // stopWait; what has been logged is in the log file on return.
  void Stop();

  Phase phase() const { return phase_.load(); }
  // The port directories listened on, in start order, with the TCP port
  // each listener opened.
  std::vector<std::pair<std::filesystem::path, int>> Listening();
  // The state of every port, in start order.
  std::vector<intake::PortState> PortStates();

 private:
  void startup();
  // Until Stop; meanwhile pauses and unpauses the ports as the file
  // spool::kPausedFile appears in and leaves dataDir, and makes the lock
  // file again whenever it has gone.
  void blockTillStopped(const std::filesystem::path& dataDir);
  void setPhase(Phase p);
  // Makes a listener for every port directory of dir and opens its port;
  // false when the service is stopping.
  bool openPorts(const std::filesystem::path& dir);
  // Starts every listener made (each replays its journal first, then
  // listens) and waits until each takes clients or stays shut by its
  // settings.
  void startListeners();
  // Makes the spool writer and the listener of portDir and opens its port,
  // logging tag's line once it accepts; ends the process when it cannot be
  // opened (a TLS port whose certificate fails stays shut). False when the
  // service is stopping.
  bool openPort(const std::filesystem::path& portDir, std::string_view tag);

  settings::Settings& settings_;
  intake::Pool& pool_;
  GatewayOptions opts_;
  std::atomic<Phase> phase_{Phase::kIdle};
  std::thread task_;

  // stop_, the phase changes and what the start-up task created (kept for
  // Stop and the destructor).
  std::mutex mu_;
  std::condition_variable cv_;  // stop_ or phase_ changed
  bool stop_ = false;
  // Held until the object goes, after every part below it has ended.
  std::unique_ptr<DataDirLock> dirLock_;
  std::shared_ptr<logwriter::LogWriter> log_;
  std::vector<std::unique_ptr<intake::PortListener>> portListeners_;
  std::vector<std::thread> listenThreads_;
  std::unique_ptr<upload::Uploader> uploader_;
};

}  // namespace gateway
