// Process start: the fatal-error handler, then the command line. The
// service, started without a command, and debug read their settings (the
// store creates the data directory) only when they make the gateway, after
// reporting start pending; only they report fatal errors as events. The
// service manager's commands and status load no settings: one run from a
// prompt without the rights to read them must still work, and status reads
// the file on its own; resend loads them as the data directory's owner. Keys
// come from the system's secure generator, so there is nothing to seed, and
// the discarded debug logger needs no set-up. Before the process ends, the
// log lines still in memory are written out.
#include "kv_hl7socket/program.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "gateway/data_lock.h"
#include "kv_hl7socket/command_line.h"
#include "kv_hl7socket/data_access.h"
#include "kv_hl7socket/data_option.h"
#include "kv_hl7socket/fatal.h"
#include "kv_hl7socket/service_handler.h"
#include "kv_hl7socket/trace.h"
#include "ops/metrics_server.h"
#include "ops/status.h"
#include "platform/env.h"
#include "platform/service_host.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "runtime/metrics/health.h"
#include "runtime/version/version.h"
#include "spool/spool_layout.h"
#include "spool/spool_scan.h"
#include "support/tags/tags.h"
#include "upload/rejects.h"

namespace kv_hl7socket {
namespace fs = std::filesystem;
namespace {

std::string lowerCase(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Makes or removes the file the running gateway looks for a few times a
// second to pause; a pause outlives a restart until "continue".
errs::Error WritePaused(platform::Env* env, const fs::path& data_dir,
                        bool pause) {
  const fs::path file = data_dir / spool::kPausedFile;
  if (!pause) return env->Remove(file);
  if (env->Stat(file).first.exists) return errs::Error();
  return env->AppendFile(file, "paused by kv_hl7socket pause\n", 0600);
}

class ProgramGateway : public Gateway {
 public:
  // report makes an error event of what it is given, with the event ID.
  ProgramGateway(settings::Settings& settings, intake::Pool& pool,
                 const gateway::GatewayOptions& opts, fs::path program_dir,
                 std::function<void(uint32_t, const std::string&)> report)
      : settings_(settings),
        service_(settings, pool,
                 WithPortsOpen(opts, [this] { startMetrics(); })),
        data_dir_(opts.dataDir),
        program_dir_(std::move(program_dir)),
        report_(std::move(report)) {}
  void Start() override {
    service_.Start();
    checkProgramDir();
    checkDataDir();
    checkPortDirs();
    states_ = std::thread([this] { writePortStates(); });
  }
  void Stop() override {
    stopStates();
    {
      std::lock_guard lock(metricsMu_);
      stopped_ = true;
      metrics_.reset();
    }
    service_.Stop();
  }
  ~ProgramGateway() override { stopStates(); }
  // Through the same file as "kv_hl7socket pause" elsewhere, so that status
  // shows it and it outlives a restart; returns once the gateway has seen
  // it (its ports shut or open again).
  errs::Error SetPaused(bool paused) override {
    if (auto err = WritePaused(platform::Env::Default(), data_dir_, paused)) {
      return err;
    }
    // Every port's state is read under the lock the gateway holds while it
    // shuts or opens them all.
    auto seen = [this, paused] {
      if (health::Draining() != paused) return false;
      for (const intake::PortState& p : service_.PortStates()) {
        if ((p.state == "paused") != paused) return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPauseSeen;
    while (!seen()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return errs::Error(std::string("the gateway did not ") +
                           (paused ? "pause" : "continue") + " within " +
                           std::to_string(kPauseSeen.count()) + " s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
  bool Paused() override {
    return platform::Env::Default()
        ->Stat(data_dir_ / spool::kPausedFile)
        .first.exists;
  }

 private:
  // How long a pause or continue waits for the gateway to see it: the
  // gateway looks a few times a second; within the wait the manager is told.
  static constexpr std::chrono::seconds kPauseSeen{8};

  void stopStates() {
    {
      std::lock_guard lock(statesMu_);
      stopping_ = true;
    }
    statesCv_.notify_all();
    if (states_.joinable()) states_.join();
  }

  // Keeps the ports' states in the data directory for status and metrics,
  // rewritten only when one changes; looked at twice a second.
  void writePortStates() {
    platform::Env* env = platform::Env::Default();
    std::vector<intake::PortState> last;
    std::unique_lock lock(statesMu_);
    while (!stopping_) {
      lock.unlock();
      std::vector<intake::PortState> now = service_.PortStates();
      auto same = [](const intake::PortState& a, const intake::PortState& b) {
        return a.port == b.port && a.state == b.state && a.reason == b.reason;
      };
      if (!std::equal(now.begin(), now.end(), last.begin(), last.end(), same) &&
          !ops::WritePortStates(env, data_dir_, now)) {
        last = std::move(now);
      }
      lock.lock();
      statesCv_.wait_for(lock, std::chrono::milliseconds(500),
                         [this] { return stopping_; });
    }
  }

  static gateway::GatewayOptions WithPortsOpen(gateway::GatewayOptions opts,
                                               std::function<void()> then) {
    opts.onPortsOpen = std::move(then);
    return opts;
  }

  // Whoever may write to the program's directory may replace the program,
  // which runs with the service's rights: reported, as only an
  // administrator can mend it.
  void checkProgramDir() {
    if (program_dir_.empty()) return;
    auto [who, err] = platform::Env::Default()->WritableByOthers(program_dir_);
    if (err || who.empty()) return;
    std::string names;
    for (const std::string& w : who) names += (names.empty() ? "" : ", ") + w;
    const std::string text = "the program's directory " +
                             platform::Utf8OfPath(program_dir_) +
                             " may be written to by " + names +
                             ": anyone of them can replace the program";
    logwriter::Log(tags::kProgramDirWritable, text);
    report_(kEventProgramDirWritable, text);
  }

  // The data directory holds the password and every message not yet
  // uploaded: where access lists rule, one that lets ordinary users in, or
  // whose owner (who can always rewrite the list) is not to be trusted, is
  // reported, as only an administrator can mend it.
  void checkDataDir() {
    auto [why, err] = platform::Env::Default()->DataDirExposure(data_dir_);
    if (err || why.empty()) return;
    std::string text = "the data directory " + platform::Utf8OfPath(data_dir_);
    for (size_t i = 0; i < why.size(); ++i) {
      text += (i == 0 ? ": " : "; ") + why[i];
    }
    text += ": its password and messages are not kept from others";
    logwriter::Log(tags::kDataDirExposed, text);
    report_(kEventDataDirExposed, text);
  }

  // A port directory this account cannot write to (made by root in the
  // package's data directory) takes no message: reported with the fix, as
  // only an administrator can mend it.
  void checkPortDirs() {
    platform::Env* env = platform::Env::Default();
    auto [dirs, err] = spool::PortDirs(env, data_dir_);
    if (err) return;
    for (const fs::path& dir : dirs) {
      auto [info, statErr] = env->Stat(dir);
      if (statErr || !info.exists || WritableByProcess(env, info)) continue;
      const std::string name = platform::Utf8OfPath(dir);
      const std::string text =
          "the port directory " + name +
          " is not writable by the gateway's account: every message on the "
          "port is refused; give it to that account (chown) or make it with "
          "install -d -o <user> -g <group> -m 0750 " +
          name;
      logwriter::Log(tags::kPortDirNotWritable, text);
      report_(kEventProgramDirWritable, text);
    }
  }

  // Serves metrics when the settings ask for it; a wrong value or a port
  // taken costs only the metrics, never the intake: it starts once every
  // intake port is open, on the service's start-up task.
  void startMetrics() {
    std::lock_guard lock(metricsMu_);
    if (stopped_) return;
    const ezjson::Map settings = settings_.Current()->map;
    if (!settings->contains(ops::kMetricsListenKey)) return;
    auto [text, textErr] =
        ezjson::GetString(settings, {ops::kMetricsListenKey});
    if (textErr) {
      // A port alone may be written as a number.
      auto [n, intErr] = ezjson::GetInt(settings, {ops::kMetricsListenKey});
      text = intErr ? "?" : std::to_string(n);
    }
    auto [at, parseErr] = ops::ParseMetricsListen(text);
    if (parseErr) {
      logwriter::Log(tags::kMetricsNotServed, parseErr, "; no metrics served");
      return;
    }
    auto [server, err] =
        ops::MetricsServer::Start(at, data_dir_, platform::Env::Default());
    if (err) {
      logwriter::Log(tags::kMetricsNotServed, "metrics not served:", err);
      return;
    }
    logwriter::Log(tags::kMetricsServed, "Serving metrics on",
                   at.ipv4 + ":" + std::to_string(server->Port()) + "/metrics");
    metrics_ = std::move(server);
  }

  settings::Settings& settings_;
  // Before the service, which is destroyed (its start-up task joined)
  // first.
  std::mutex metricsMu_;
  bool stopped_ = false;                         // guarded by metricsMu_
  std::unique_ptr<ops::MetricsServer> metrics_;  // guarded by metricsMu_
  gateway::Gateway service_;
  const fs::path data_dir_;
  const fs::path program_dir_;
  const std::function<void(uint32_t, const std::string&)> report_;
  std::mutex statesMu_;
  std::condition_variable statesCv_;
  bool stopping_ = false;  // guarded by statesMu_
  std::thread states_;
};

// Makes trouble someone must look into an error event of the service: a
// settings file that fails to reload (at every reload until it is mended),
// what the service account's sign-in reports, and every message the
// server refused until it was set aside. The handle is opened at
// the first error and kept until the process ends.
class ErrorEvents {
 public:
  explicit ErrorEvents(platform::ServiceHost& host) : host_(host) {}

  // One event of ID eid: the service's name, a blank, what.
  void Report(uint32_t eid, const std::string& what) {
    std::lock_guard lock(mu_);
    if (!elog_) elog_ = host_.OpenEventLog(kServiceName).first;
    if (elog_) elog_->Error(eid, std::string(kServiceName) + " " + what);
  }

 private:
  platform::ServiceHost& host_;
  std::mutex mu_;
  std::unique_ptr<platform::EventLog> elog_;
};

bool IsDebugWord(std::string word) {
  for (char& ch : word) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return word == "debug";
}

// Commands report on standard error; a gateway writes into the daily log
// only while no other process holds the data directory.
FatalReach FatalReachOf(const fs::path& data_dir, bool command,
                        std::string_view text) {
  if (command) return FatalReach::kStandardError;
  if (text.starts_with(tags::kDataDirInUse)) return FatalReach::kNotOurLog;
  platform::Env* env = platform::Env::Default();
  auto [holder, err] = gateway::DataDirHolder(env, data_dir);
  if (holder && *holder != env->ProcessId()) return FatalReach::kNotOurLog;
  return FatalReach::kLogFile;
}

// Standard output and error flushed, but for at most a few seconds: a
// console nobody reads (a pipe, a paused terminal) holds a flush forever,
// and the process must end all the same.
void FlushStandardStreams() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> flushed = done->get_future();
  std::thread([done] {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    done->set_value();
  }).detach();
  flushed.wait_for(std::chrono::seconds(3));
}

// The start refused before anything is written: said on the standard error
// stream and, for a gateway, as an error event.
[[noreturn]] void Refuse(platform::ServiceHost& host, bool runsGateway,
                         std::string_view tag, const errs::Error& err) {
  logwriter::Log(tag, err.text());
  if (auto [elog, elogErr] = host.OpenEventLog(kServiceName);
      runsGateway && !elogErr) {
    elog->Error(kEventDataDirMissing,
                std::string(kServiceName) + " " + err.text());
  }
  logwriter::FlushOutput();
  platform::RestoreConsole();
  std::_Exit(1);
}

// The command line, with the program's real place as its first word: the
// data directory and the service registration both need it, which a bare
// name found through PATH does not say.
std::vector<std::string> ProgramWords(int argc, char** argv) {
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (!args.empty()) {
    args[0] =
        platform::Utf8OfPath(platform::Env::Default()->ProgramFile(args[0]));
  }
  settings::SetProgramPath(args.empty() ? "" : args[0]);
  return args;
}

// What the command line asks and where the program works.
struct Invocation {
  std::vector<std::string> args;  // without the data option
  std::string cmd;                // the command, lower case; empty: none
  bool dirGiven = false;          // by the data option or the package
  fs::path dataDir;
  // The service manager's commands act on the unit alone; status and trace
  // only read.
  bool manages = false;
  bool readsOnly = false;
  // Only the gateway (the service, or debug) reports to the event log.
  bool runsGateway = false;
};

// Reads the command line (a wrong data option, or version, ends the process
// here) and chooses the data directory.
Invocation ReadCommandLine(std::vector<std::string> words,
                           const ProgramOptions& opts) {
  auto [choice, choiceErr] = TakeDataOption(std::move(words));
  Invocation in;
  in.args = std::move(choice.args);
  if (choiceErr) {
    const int status =
        usage(std::cerr, choiceErr.text(), in.args.empty() ? "" : in.args[0]);
    platform::RestoreConsole();
    std::_Exit(status);
  }
  in.cmd = in.args.size() >= 2 ? lowerCase(in.args[1]) : "";
  if (in.cmd == "--version" || in.cmd == "version") {
    std::cout << kServiceName << " " << runtime::Version() << "\n";
    std::cout.flush();
    std::_Exit(0);
  }
  if (choice.dir.empty() && opts.service.dataDir.empty() && !in.args.empty()) {
    // A packaged program keeps its data where its package put it.
    choice.dir = PackagedDataDir(platform::Env::Default(),
                                 platform::PathFromUtf8(in.args[0]));
  }
  in.dirGiven = !choice.dir.empty();
  in.dataDir = in.dirGiven                     ? choice.dir
               : !opts.service.dataDir.empty() ? opts.service.dataDir
                                               : settings::DataDir();
  in.runsGateway = in.args.size() < 2 || in.cmd == "debug";
  in.readsOnly = in.cmd == "status" || in.cmd == "trace";
  in.manages = in.cmd == "install" || in.cmd == "remove" || in.cmd == "start" ||
               in.cmd == "stop" || in.cmd == "pause" || in.cmd == "continue";
  return in;
}

// Makes sure the data directory may be worked in: there when it was named
// (the settings store would create it, and the gateway run on an empty
// disk), worked in as its owner, and kept from others (status and trace
// only read: nothing tightened). Ends the process when it may not.
void PrepareDataDir(platform::ServiceHost& host, const Invocation& in) {
  platform::Env* env = platform::Env::Default();
  if (in.dirGiven) {
    if (auto err = CheckDataDir(env, in.dataDir)) {
      Refuse(host, in.runsGateway, tags::kDataDirMissing, err);
    }
  }
  if (!in.manages) {
    if (auto err = ActAsOwner(env, in.dataDir)) {
      Refuse(host, in.runsGateway, tags::kNotOwner, err);
    }
  }
  if (!in.manages && !in.readsOnly) {
    if (auto err = KeepPrivate(env, in.dataDir, [](const std::string& what) {
          logwriter::Log(tags::kDataDirTightened, what);
        })) {
      Refuse(host, in.runsGateway, tags::kDataDirOpen, err);
    }
  }
}

// The service's options with trouble someone must look into made error
// events: what the service account's sign-in reports, intake trouble, and
// every message the server refused.
gateway::GatewayOptions ServiceOptions(const ProgramOptions& opts,
                                       const fs::path& dataDir,
                                       ErrorEvents* events) {
  gateway::GatewayOptions service = opts.service;
  service.dataDir = dataDir;
  service.upload.account.onError = [events](const errs::Error& err) {
    events->Report(kEventSignIn, err.text());
  };
  service.intake.onError = [events](const std::string& what) {
    events->Report(kEventIntake, what);
  };
  service.upload.onRejected = [events](const std::filesystem::path& file,
                                       const errs::Error& why) {
    events->Report(
        kEventRejected,
        "message " + platform::Utf8OfPath(file) +
            " refused by the server and moved to rejected: " + why.text());
  };
  return service;
}

// The settings store and the connection pool, made once by Load: a service
// has reported start pending by then, so that a fatal error in the settings
// is reported as the service's failure. Never destroyed: every gateway the
// service starts shares them.
struct SharedSettings {
  SharedSettings(fs::path dataDir, std::chrono::milliseconds reload,
                 ErrorEvents* events)
      : dataDir(std::move(dataDir)), reload(reload), events(events) {}
  void Load() {
    std::call_once(loaded, [this] { load(); });
  }

  settings::Settings* store = nullptr;
  intake::Pool* pool = nullptr;

 private:
  void load() {
    settings::SettingsOptions settings{dataDir, reload};
    settings.onReloadError = [events = events](const errs::Error& err) {
      events->Report(kEventSettingsNotReloaded,
                     "settings not reloaded: " + err.text());
    };
    store = new settings::Settings(std::move(settings));
    pool = new intake::Pool(platform::Env::Default(), [s = store] {
      return intake::MaxConnections(*s->Current());
    });
  }

  const fs::path dataDir;
  const std::chrono::milliseconds reload;
  ErrorEvents* const events;
  std::once_flag loaded;
};

// What status, trace and pause do, in dataDir.
EntryOptions CommandsIn(const Invocation& in) {
  const fs::path data_dir = in.dataDir;
  EntryOptions more;
  if (in.dirGiven) more.dataDir = platform::Utf8OfPath(data_dir);
  more.status = [data_dir](const std::vector<std::string>& words) {
    return ops::RunStatus(platform::Env::Default(), data_dir, words, std::cout,
                          std::cerr);
  };
  more.trace = [data_dir](const std::vector<std::string>& words) {
    return RunTrace(platform::Env::Default(), data_dir, words, std::cout,
                    std::cerr);
  };
#ifndef _WIN32
  // The running gateway looks for the file a few times a second; it stays
  // paused across a restart until "continue".
  more.pause = [data_dir](bool pause) {
    return WritePaused(platform::Env::Default(), data_dir, pause);
  };
#endif
  return more;
}

}  // namespace

void ProgramMain(int argc, char** argv, const ProgramOptions& opts) {
  platform::IgnoreBrokenPipes();
  platform::UseUtf8Console();
  std::vector<std::string> words = ProgramWords(argc, argv);
  // Never destroyed: they serve every thread until the process ends.
  platform::ServiceHost& host = *platform::NewDefaultServiceHost().release();
  const Invocation in = ReadCommandLine(std::move(words), opts);
  PrepareDataDir(host, in);
  const fs::path data_dir = in.dataDir;
  const fs::path log_dir = data_dir / "logs";
  const bool command = in.args.size() >= 2 && !IsDebugWord(in.args[1]);
  errs::SetFatalHandler(
      [&host, log_dir, data_dir, command](std::string_view text) {
        ReportFatal(host, kServiceName, log_dir, text,
                    FatalReachOf(data_dir, command, text));
        platform::RestoreConsole();
      });
  auto* events = new ErrorEvents(host);
  auto* shared = new SharedSettings(data_dir, opts.settingsReloadAfter, events);
  const gateway::GatewayOptions service =
      ServiceOptions(opts, data_dir, events);
  // A command reads them at once, as the data directory it makes is where
  // the installed service writes; the service manager's commands and
  // status leave the directory alone (run by root, they would leave files
  // the service cannot use).
  if (in.args.size() >= 2 && !in.manages && !in.readsOnly) shared->Load();
#ifdef _WIN32
  // Install makes the data directory, kept from other users, so that it can
  // grant the service's account its rights there.
  if (in.cmd == "install") platform::Env::Default()->CreatePrivateDir(data_dir);
#endif
  const fs::path program_dir =
      in.args.empty() ? fs::path()
                      : platform::PathFromUtf8(in.args[0]).parent_path();
  GatewayFactory gateway = [service, shared, program_dir, events] {
    shared->Load();
    return std::make_shared<ProgramGateway>(
        *shared->store, *shared->pool, service, program_dir,
        [events](uint32_t eid, const std::string& what) {
          events->Report(eid, what);
        });
  };
  int status = Entry(
      in.args, host,
      [&](bool isDebug) {
        return runService(host, kServiceName, isDebug, gateway);
      },
      std::cerr, opts.wait,
      [data_dir] {
        return upload::ResendRejected(platform::Env::Default(), data_dir);
      },
      CommandsIn(in));
  logwriter::FlushOutput();
  FlushStandardStreams();
  platform::RestoreConsole();
  std::_Exit(status);
}

}  // namespace kv_hl7socket
