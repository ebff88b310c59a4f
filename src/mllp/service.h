// The gateway as one startable object. Start runs the start-up task: it
// lays out the data directory, routes the process logger to the daily log
// files, starts a batch writer and a listener for every port directory
// ("port" in any case followed by a non-zero integer literal; port5932 when
// there is none) and the uploader, then polls the stop flag. Stop raises
// the flag. Nothing else stops with it: in the service the process ends
// right after, which ends everything. Destroying the object (tests) stops
// and joins every part it started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/logwriter/logwriter.h"
#include "mllp/batcher.h"
#include "mllp/filesettings.h"
#include "mllp/outgoing.h"
#include "mllp/pool.h"

namespace mllp {

struct MllpServiceOptions {
  // Empty: DataDir(), "mllp" beside the program.
  std::filesystem::path data_dir;
  std::chrono::milliseconds start_wait{5000};
  std::chrono::milliseconds stop_wait{7000};
  std::chrono::milliseconds poll{5000};  // of the stop flag
  logwriter::LogWriterOptions log;
  IntakeOptions intake;
  UploaderOptions upload;
};

// The number in a port directory's name: what follows "port" (any case) read
// as an integer literal; 0 when the name does not begin with "port" or the
// rest does not read.
int64_t portDirNumber(const std::string& name);

class MllpService {
 public:
  enum class Phase { kIdle, kStarting, kPolling, kEnded };

  MllpService(Settings& settings, Pool& pool, MllpServiceOptions opts = {});
  ~MllpService();
  MllpService(const MllpService&) = delete;
  MllpService& operator=(const MllpService&) = delete;

  // Starts the start-up task, then waits start_wait, however far it got.
  void Start();
  // Sets the stop flag, then waits stop_wait (one poll period covers it).
  void Stop();

  Phase phase() const { return phase_.load(); }
  // The port directories listened on, in start order, with the TCP port
  // each listener opened.
  std::vector<std::pair<std::filesystem::path, int>> Listening();

 private:
  void startup();
  void blockTillStopped();
  // Creates the batch writer of dir and starts its listener.
  void listen(const std::filesystem::path& dir);

  Settings& settings_;
  Pool& pool_;
  const MllpServiceOptions opts_;
  std::atomic<bool> stop_{false};
  std::atomic<Phase> phase_{Phase::kIdle};
  std::thread task_;

  // What the start-up task created; kept for the destructor.
  std::mutex mu_;
  std::shared_ptr<logwriter::LogWriter> log_;
  std::vector<std::unique_ptr<MessageBatcher>> batchers_;
  std::vector<std::thread> listeners_;
  std::unique_ptr<Uploader> uploader_;
};

}  // namespace mllp
