// Process start: the fatal-error handler, then the command line. The
// service, started without a command, and debug read their settings (the
// store creates the data directory) only when they make the gateway, after
// reporting start pending; only they report fatal errors as events. A
// command loads no settings: one run from a prompt without the rights to
// read them must still work, and status reads the file on its own. Keys
// come from the system's secure generator, so there is nothing to seed, and
// the discarded debug logger needs no set-up. Before the process ends, the
// log lines still in memory are written out.
#include "kv_hl7socket/program.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "kv_hl7socket/command_line.h"
#include "kv_hl7socket/data_option.h"
#include "kv_hl7socket/fatal.h"
#include "kv_hl7socket/service_handler.h"
#include "ops/metrics_server.h"
#include "ops/status.h"
#include "platform/env.h"
#include "platform/service_host.h"
#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"
#include "upload/rejects.h"

namespace kv_hl7socket {
namespace fs = std::filesystem;
namespace {

class MllpGateway : public Gateway {
 public:
  // report makes an error event of what it is given.
  MllpGateway(mllp::Settings& settings, mllp::Pool& pool,
              const mllp::MllpServiceOptions& opts, fs::path program_dir,
              std::function<void(const std::string&)> report)
      : settings_(settings),
        service_(settings, pool, opts),
        data_dir_(opts.data_dir),
        program_dir_(std::move(program_dir)),
        report_(std::move(report)) {}
  void Start() override {
    service_.Start();
    checkProgramDir();
    startMetrics();
  }
  void Stop() override {
    metrics_.reset();
    service_.Stop();
  }

 private:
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
    report_(text);
  }

  // Serves metrics when the settings ask for it; a wrong value or a port
  // taken costs only the metrics, never the intake.
  void startMetrics() {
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

  mllp::Settings& settings_;
  mllp::MllpService service_;
  const fs::path data_dir_;
  const fs::path program_dir_;
  const std::function<void(const std::string&)> report_;
  std::unique_ptr<ops::MetricsServer> metrics_;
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

std::string lowerCase(std::string word) {
  for (char& c : word) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

}  // namespace

void ProgramMain(int argc, char** argv, const ProgramOptions& opts) {
  platform::IgnoreBrokenPipes();
  platform::UseUtf8Console();
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  // The data directory and the service registration both need the
  // program's real place, which a bare name found through PATH does not say.
  if (!args.empty()) {
    args[0] =
        platform::Utf8OfPath(platform::Env::Default()->ProgramFile(args[0]));
  }
  mllp::SetProgramPath(args.empty() ? "" : args[0]);
  // Never destroyed: they serve every thread until the process ends.
  platform::ServiceHost& host = *platform::NewDefaultServiceHost().release();
  auto [choice, choiceErr] = TakeDataOption(std::move(args));
  args = std::move(choice.args);
  if (choiceErr) {
    const int status =
        usage(std::cerr, choiceErr.text(), args.empty() ? "" : args[0]);
    platform::RestoreConsole();
    std::_Exit(status);
  }
  // Only the gateway (the service, or debug) reports to the event log; a
  // command's failure is its own output and exit status, whoever runs it.
  const bool runsGateway = args.size() < 2 || lowerCase(args[1]) == "debug";
  const fs::path data_dir = !choice.dir.empty() ? choice.dir
                            : !opts.service.data_dir.empty()
                                ? opts.service.data_dir
                                : mllp::DataDir();
  if (!choice.dir.empty()) {
    // Nothing is made in a directory that is not there: the settings store
    // would create it, and the gateway run on an empty disk.
    if (auto err = CheckDataDir(platform::Env::Default(), data_dir)) {
      logwriter::Log(tags::kDataDirMissing, err.text());
      if (auto [elog, elogErr] = host.OpenEventLog(kServiceName);
          runsGateway && !elogErr) {
        elog->Error(kEventDataDirMissing,
                    std::string(kServiceName) + " " + err.text());
      }
      logwriter::FlushOutput();
      platform::RestoreConsole();
      std::_Exit(1);
    }
  }
  const fs::path log_dir = data_dir / "logs";
  errs::SetFatalHandler([&host, log_dir, runsGateway](std::string_view text) {
    if (runsGateway) {
      ReportFatal(host, kServiceName, log_dir, text);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()),
                   text.data());
    }
    platform::RestoreConsole();
  });
  auto* events = new ErrorEvents(host);
  // The settings are read when the gateway is made: a service has reported
  // start pending by then, so that a fatal error in them is reported as the
  // service's failure. Never destroyed: every gateway the service starts
  // shares the settings and the pool.
  struct Shared {
    mllp::Settings* store = nullptr;
    mllp::Pool* pool = nullptr;
  };
  auto* shared = new Shared;
  auto load_settings = [events, shared, data_dir,
                        reload = opts.settings_reload_after] {
    mllp::SettingsOptions settings{data_dir, reload};
    settings.on_reload_error = [events](const errs::Error& err) {
      events->Report(kEventSettingsNotReloaded,
                     "settings not reloaded: " + err.text());
    };
    mllp::Settings* store = new mllp::Settings(std::move(settings));
    shared->store = store;
    shared->pool = new mllp::Pool(platform::Env::Default(), [store] {
      return mllp::MaxConnections(*store->Current());
    });
  };

  mllp::MllpServiceOptions service = opts.service;
  service.data_dir = data_dir;
  service.upload.account.on_error = [events](const errs::Error& err) {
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
  static std::once_flag loaded;
  // Install makes the data directory, kept from other users, so that it can
  // grant the service's account its rights there. No other command needs
  // the settings store; status reads the file without it.
  if (args.size() >= 2 && lowerCase(args[1]) == "install") {
    platform::Env::Default()->CreatePrivateDir(data_dir);
  }
  const fs::path program_dir =
      args.empty() ? fs::path() : platform::PathFromUtf8(args[0]).parent_path();
  GatewayFactory gateway = [service, load_settings, shared, program_dir,
                            events] {
    std::call_once(loaded, load_settings);
    return std::make_shared<MllpGateway>(
        *shared->store, *shared->pool, service, program_dir,
        [events](const std::string& what) {
          events->Report(kEventProgramDirWritable, what);
        });
  };
  EntryOptions more;
  if (!choice.dir.empty()) more.data_dir = platform::Utf8OfPath(data_dir);
  more.status = [data_dir](const std::vector<std::string>& words) {
    // A broken or unreadable file makes the status unknown, never a fatal
    // error: the service may run on well with the settings it loaded.
    auto [settings, err] = mllp::ReadSettingsFile(data_dir);
    return ops::RunStatus(platform::Env::Default(), data_dir, settings, words,
                          std::cout, std::cerr, err);
  };
  int status = Entry(
      args, host,
      [&](bool isDebug) {
        return runService(host, kServiceName, isDebug, gateway);
      },
      std::cerr, opts.wait,
      [data_dir] {
        return mllp::ResendRejected(platform::Env::Default(), data_dir);
      },
      more);
  logwriter::FlushOutput();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  platform::RestoreConsole();
  std::_Exit(status);
}

}  // namespace kv_hl7socket
