// The start-up task and the stop flag.
#include "mllp/service.h"

#include <algorithm>
#include <cctype>

#include "cloud/errs/errs.h"
#include "cloud/logwriter/log.h"
#include "mllp/int_literal.h"

namespace mllp {
namespace fs = std::filesystem;

// Uses the same rule as MessageBatcher::PortFromName: "port" in any case, then an integer literal,
// so "PORT0x10" gives 16; anything else gives 0.
int64_t portDirNumber(const std::string& name) {
  if (name.size() < 4) return 0;
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != "port"[i]) {
      return 0;
    }
  }
  return ParseIntLiteral(std::string_view(name).substr(4)).value_or(0);
}

MllpService::MllpService(Settings& settings, Pool& pool,
                         MllpServiceOptions opts)
    : settings_(settings), pool_(pool), opts_(std::move(opts)) {}

// The startup task is joined first, so no batcher is added afterwards. Each batcher is stopped
// before its listener thread is joined, since Listen loops until stopping_ is set.
MllpService::~MllpService() {
  stop_ = true;
  if (task_.joinable()) task_.join();
  std::lock_guard lock(mu_);
  for (auto& b : batchers_) b->Stop();
  for (auto& t : listeners_) t.join();
  batchers_.clear();
  uploader_.reset();
  if (log_) logwriter::SetOutput(nullptr);
}

// Returns after start_wait, whether or not startup has finished.
void MllpService::Start() {
  task_ = std::thread([this] { startup(); });
  std::this_thread::sleep_for(opts_.start_wait);
}

void MllpService::Stop() {
  stop_ = true;
  // The service's process ends soon after a stop, maybe before this wait is
  // over: what has been logged goes to the file now.
  std::shared_ptr<logwriter::LogWriter> log;
  {
    std::lock_guard lock(mu_);
    log = log_;
  }
  if (log) log->Flush();
  std::this_thread::sleep_for(opts_.stop_wait);
}

// Open returns the port of an already open listener, or opens it now.
std::vector<std::pair<fs::path, int>> MllpService::Listening() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<fs::path, int>> out;
  for (auto& b : batchers_) out.emplace_back(b->batchPath(), b->Open().first);
  return out;
}

void MllpService::listen(const fs::path& dir) {
  std::lock_guard lock(mu_);
  batchers_.push_back(NewMsgBatcher(dir, settings_, pool_, opts_.intake));
  // The thread gets a raw pointer; batchers_ keeps the batcher alive until the destructor has
  // joined that thread.
  listeners_.emplace_back([b = batchers_.back().get()] { b->Listen(); });
}

void MllpService::startup() {
  stop_ = false;
  phase_ = Phase::kStarting;
  const fs::path dir = opts_.data_dir.empty() ? DataDir() : opts_.data_dir;
  if (auto err = ensureDir(dir)) errs::Fatal("kjehn: " + err.text());

  auto log = logwriter::NewLogWriter(
      dir / "logs", "log", true, "Kelvora 6 HL7 Socket Version 9", opts_.log);
  {
    std::lock_guard lock(mu_);
    log_ = log;
  }
  logwriter::SetOutput(log);
  logwriter::Log("uhfjuf", "Starting kelvora HL7 socket server");

  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // The error_code overload keeps an unreadable directory from throwing; any error ends the
  // process.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    errs::Fatal("kdsjuf: open " + dir.string() + ": " + ec.message());
  }
  // Sorting by name makes the ports start in the same order on every run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });

  int ports = 0;
  for (const auto& entry : entries) {
    std::error_code dir_ec;
    if (!entry.is_directory(dir_ec)) continue;
    const std::string name = entry.path().filename().string();
    std::string lower = name.substr(0, 4);
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower != "port") continue;
    // A number of 0 covers both an unparsable name and a literal zero, such as "port_x" or
    // "port0"; neither is listened on.
    if (int64_t number = portDirNumber(name); number != 0) {
      logwriter::Log("uhjdjf", "listening on port", number);
      listen(dir / name);
      ++ports;
    } else {
      logwriter::Log("khfddj", "Unable to parse number for", name);
    }
  }
  // With no usable port directory, port5932 is created with its files subdirectory and used.
  if (ports == 0) {
    ensureDir(dir / "port5932" / "files");
    logwriter::Log("mfnkiu", "listening on port 5932");
    listen(dir / "port5932");
  }

  auto uploader = NewUploader(dir, settings_, opts_.upload);
  {
    std::lock_guard lock(mu_);
    uploader_ = std::move(uploader);
  }
  // phase_ moves to kPolling only once every listener thread and the uploader have been started.
  phase_ = Phase::kPolling;
  blockTillStopped();
  phase_ = Phase::kEnded;
}

void MllpService::blockTillStopped() {
  // Sleeps at least one poll before checking stop_, so a stop is noticed within one poll interval.
  do {
    std::this_thread::sleep_for(opts_.poll);
  } while (!stop_);
}

}  // namespace mllp
