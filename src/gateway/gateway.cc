// The start-up task, the stop and the parts they share.
#include "gateway/gateway.h"

#include <algorithm>
#include <map>
#include <set>

#include "gateway/data_lock.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "runtime/metrics/health.h"
#include "runtime/version/version.h"
#include "spool/spool_layout.h"
#include "spool/spool_scan.h"
#include "support/errs/errs.h"
#include "support/tags/tags.h"

namespace gateway {
namespace fs = std::filesystem;

Gateway::Gateway(settings::Settings& settings, intake::Pool& pool,
                 GatewayOptions opts)
    : settings_(settings), pool_(pool), opts_(std::move(opts)) {
  opts_.intake.env = opts_.env;
  opts_.spool.env = opts_.env;
  opts_.upload.env = opts_.env;
}

Gateway::~Gateway() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // The start-up task may wait for a port to open.
    for (auto& b : portListeners_) b->CloseListener();
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
  std::lock_guard lock(mu_);
  for (auto& b : portListeners_) b->Stop();
  for (auto& t : listenThreads_) t.join();
  portListeners_.clear();
  uploader_.reset();
  if (log_) logwriter::SetOutput(nullptr);
}

void Gateway::setPhase(Phase p) {
  {
    std::lock_guard lock(mu_);
    phase_ = p;
  }
  cv_.notify_all();
}

void Gateway::Start() {
  {
    std::lock_guard lock(mu_);
    stop_ = false;
    phase_ = Phase::kStarting;
  }
  task_ = std::thread([this] { startup(); });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, opts_.startWait,
               [this] { return phase_ != Phase::kStarting; });
}

void Gateway::Stop() {
  std::shared_ptr<logwriter::LogWriter> log;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // First of all, so a gateway started right after gets the ports.
    for (auto& b : portListeners_) b->CloseListener();
    log = log_;
  }
  cv_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + opts_.stopWait;
  upload::Uploader* uploader = nullptr;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] {
      return phase_ == Phase::kEnded || phase_ == Phase::kIdle;
    });
    uploader = uploader_.get();
  }
  // The file being uploaded is saved and deleted before the process ends,
  // or it would go again after the restart.
  const bool uploadEnded =
      !uploader ||
      uploader->Stop(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - std::chrono::steady_clock::now(),
                   std::chrono::steady_clock::duration::zero())));
  logwriter::Log(tags::kStopped, "Stopping kelvora HL7 socket server:",
                 uploadEnded ? "ports closed, no upload under way"
                             : "ports closed, the upload in flight did not "
                               "end in time (its message may go again after "
                               "the restart)");
  // The service's process ends soon after a stop: what has been logged goes
  // to the file now.
  if (log) log->Flush();
}

std::vector<std::pair<fs::path, int>> Gateway::Listening() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<fs::path, int>> out;
  for (auto& b : portListeners_)
    out.emplace_back(b->portDir(), b->Open().first);
  return out;
}

std::vector<intake::PortState> Gateway::PortStates() {
  std::lock_guard lock(mu_);
  std::vector<intake::PortState> out;
  for (auto& b : portListeners_) out.push_back(b->State());
  return out;
}

void Gateway::startup() {
  platform::Env* env = opts_.env;
  const fs::path dir =
      opts_.dataDir.empty() ? settings::DataDir() : opts_.dataDir;
  // It holds the settings with the account's password and the messages:
  // kept from other users where the system allows.
  errs::Error privateErr = env->CreatePrivateDir(dir);
  if (privateErr && !env->Stat(dir).first.isDir)
    errs::Fatal(tags::Tagged(tags::kDataDirNotCreated, privateErr.text()));
  // Before anything is written there: a second gateway must not even log
  // into the directory as if it ran.
  auto [dirLock, lockErr] = LockDataDir(env, dir);
  if (lockErr) errs::Fatal(tags::Tagged(tags::kDataDirInUse, lockErr.text()));
  const errs::Error dirLockErr = dirLock->dirLockError();
  {
    std::lock_guard lock(mu_);
    dirLock_ = std::move(dirLock);
  }

  auto log = logwriter::NewLogWriter(
      dir / "logs", "log", true, "Kelvora 6 HL7 Socket Version 9", opts_.log);
  {
    std::lock_guard lock(mu_);
    log_ = log;
  }
  logwriter::SetOutput(log);
  logwriter::Log(tags::kStarting, "Starting kelvora HL7 socket server",
                 std::string("version ") + runtime::Version());
  if (privateErr) logwriter::Log(tags::kDataDirNotPrivate, privateErr.text());
  if (dirLockErr) {
    logwriter::Log(tags::kDataDirLockWeak,
                   "the data directory itself cannot be locked:", dirLockErr);
  }

  if (!openPorts(dir)) {
    setPhase(Phase::kEnded);
    return;
  }
  if (opts_.onPortsOpen) opts_.onPortsOpen();
  startListeners();
  auto uploader = upload::NewUploader(dir, settings_, opts_.upload);
  {
    std::lock_guard lock(mu_);
    uploader_ = std::move(uploader);
  }
  setPhase(Phase::kRunning);
  blockTillStopped(dir);
  setPhase(Phase::kEnded);
}

bool Gateway::openPorts(const fs::path& dir) {
  platform::Env* env = opts_.env;
  auto [entries, err] = spool::ListPortDirs(env, dir);
  if (err) errs::Fatal(tags::Tagged(tags::kPortDirsNotListed, err.text()));

  // The uploader reads every directory whose name gives a port: so the
  // listeners serve exactly those, and one port once.
  std::map<int, std::string> served;
  for (const auto& entry : entries) {
    const std::optional<int>& port = entry.port;
    if (!port) {
      logwriter::Log(tags::kPortDirNoNumber, "Unable to parse number for",
                     entry.name);
      continue;
    }
    if (auto it = served.find(*port); it != served.end()) {
      logwriter::Log(tags::kPortServedTwice, "Not listening for",
                     entry.name + ":", "port", *port, "is served by",
                     it->second);
      continue;
    }
    served[*port] = entry.name;
    if (!openPort(platform::EntryPath(dir, entry.name), tags::kListening)) {
      return false;
    }
  }
  if (served.empty() && !openPort(dir / spool::PortDirName(spool::kDefaultPort),
                                  tags::kListeningDefault)) {
    return false;
  }

  std::set<int> ports;
  for (const auto& [port, name] : served) ports.insert(port);
  if (ports.empty()) ports.insert(spool::kDefaultPort);
  for (const std::string& key :
       intake::UnservedTlsEntries(*settings_.Current(), ports)) {
    logwriter::Log(tags::kTlsEntryUnserved, "mllpTls names port", key,
                   "but the gateway serves no such port: make its directory",
                   platform::Utf8OfPath(dir / ("port" + key)),
                   "and restart the gateway");
  }
  return true;
}

bool Gateway::openPort(const fs::path& portDir, std::string_view tag) {
  intake::PortListener* listener = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    portListeners_.push_back(std::make_unique<intake::PortListener>(
        intake::NewSpoolWriter(portDir, settings_, opts_.spool), settings_,
        pool_, opts_.intake));
    listener = portListeners_.back().get();
  }
  // Bound only: the port listens once its journal is in place (Listen).
  auto [port, err] = listener->Bind();
  if (!err) {
    logwriter::Log(tag, "listening on port", listener->PortFromName());
    return true;
  }
  // A port its settings keep shut (its TLS certificate, the listen
  // address) stays shut, Listen says why, and the others serve.
  if (listener->shutBySettings()) return true;
  std::unique_lock lock(mu_);
  if (stop_) return false;  // closed by the stop
  lock.unlock();
  errs::Fatal(tags::Tagged(tags::kPortNotOpened, err.text()));
}

void Gateway::startListeners() {
  std::vector<intake::PortListener*> started;
  {
    std::lock_guard lock(mu_);
    for (auto& listener : portListeners_) {
      // The uploader skips a port without files; a failure here shows up at
      // the port's first message.
      opts_.env->CreateDirs(spool::FilesDir(listener->portDir()));
      listenThreads_.emplace_back([b = listener.get()] { b->Listen(); });
      started.push_back(listener.get());
    }
  }
  // Not under the lock: a stop closes the listeners meanwhile, which ends
  // the wait.
  for (intake::PortListener* listener : started) listener->WaitUntilOpened();
}

void Gateway::blockTillStopped(const fs::path& dataDir) {
  const fs::path pausedFile = dataDir / spool::kPausedFile;
  bool paused = false;
  bool warned = false;
  auto lockCheckDue = platform::Clock::now() + opts_.lockCheckEvery;
  const auto wait = std::min(opts_.pauseCheck, opts_.lockCheckEvery);
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, wait, [this] { return stop_; })) {
    lock.unlock();
    if (const bool now = opts_.env->Stat(pausedFile).first.exists;
        now != paused) {
      paused = now;
      // Balancers see it first, so they stop sending before the ports shut.
      health::SetDraining(paused);
      logwriter::Log(tags::kPortPaused,
                     paused ? "Pausing: ports closed, connections closed "
                              "after their message; uploads go on"
                            : "Continuing: ports open again");
      std::lock_guard relock(mu_);
      for (auto& b : portListeners_) b->SetPaused(paused);
    }
    if (platform::Clock::now() >= lockCheckDue) {
      lockCheckDue = platform::Clock::now() + opts_.lockCheckEvery;
      // A clean-up that deleted the file leaves "status" and a gateway on a
      // file system without directory locks blind to this one.
      auto [restored, err] = dirLock_->Keep();
      if (restored) {
        logwriter::Log(tags::kLockFileRestored, "lock file", kLockFileName,
                       "had been deleted; made again");
      }
      if (err && !warned) {
        logwriter::Log(tags::kDataDirLockWeak, "lock file", kLockFileName,
                       "cannot be kept:", err);
      }
      warned = static_cast<bool>(err);
    }
    lock.lock();
  }
}

}  // namespace gateway
