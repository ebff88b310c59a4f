// Process start in the order every invocation needs: the settings store
// (which creates the data directory), then the connection pool, then the
// command line. Keys come from the system's secure generator, so there is
// nothing to seed, and the discarded debug logger needs no set-up. Before
// the process ends, the log lines still in memory are written out.
#include "kv_hl7socket/program.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "cloud/logwriter/log.h"
#include "kv_hl7socket/main.h"
#include "kv_hl7socket/service.h"
#include "platform/posix/service_signals.h"
#include "platform/posix/service_systemd.h"

namespace kv_hl7socket {
namespace {

class MllpGateway : public Gateway {
 public:
  explicit MllpGateway(const mllp::MllpServiceOptions& opts)
      : service_(mllp::S(), mllp::ThePool(), opts) {}
  void Start() override { service_.Start(); }
  void Stop() override { service_.Stop(); }

 private:
  mllp::MllpService service_;
};

// Makes a settings file that fails to reload an error event of the service,
// at every reload until it is mended. The handle is opened at the first
// error and kept until the process ends.
class ReloadErrorEvents {
 public:
  explicit ReloadErrorEvents(platform::ServiceHost& host) : host_(host) {}

  void Report(const errs::Error& err) {
    std::lock_guard lock(mu_);
    if (!elog_) elog_ = host_.OpenEventLog(kServiceName).first;
    if (elog_) {
      elog_->Error(1, std::string(kServiceName) +
                          " settings not reloaded: " + err.text());
    }
  }

 private:
  platform::ServiceHost& host_;
  std::mutex mu_;
  std::unique_ptr<platform::EventLog> elog_;
};

// A program found through PATH is started by its bare name, which says
// nothing about where it lies; the data directory and the service
// registration both need its real place.
std::string programPath(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) return argv0;
  std::error_code ec;
  std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? argv0 : exe.string();
}

}  // namespace

void ProgramMain(int argc, char** argv, const ProgramOptions& opts) {
  platform::IgnoreBrokenPipes();
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty()) args[0] = programPath(args[0]);
  mllp::SetProgramPath(args.empty() ? "" : args[0]);
  platform::SystemdServiceHost host;
  // Never destroyed: they serve every thread until the process ends.
  auto* events = new ReloadErrorEvents(host);
  mllp::SettingsOptions settings{mllp::DataDir(), opts.settings_reload_after};
  settings.on_reload_error = [events](const errs::Error& err) {
    events->Report(err);
  };
  mllp::SetS(new mllp::Settings(std::move(settings)));
  mllp::SetPool(new mllp::Pool());

  GatewayFactory gateway = [&opts] {
    return std::make_shared<MllpGateway>(opts.service);
  };
  int status = Entry(
      args, host,
      [&](bool isDebug) { runService(host, kServiceName, isDebug, gateway); },
      std::cerr, opts.wait);
  logwriter::FlushOutput();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kv_hl7socket
