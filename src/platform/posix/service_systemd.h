// The service host on Linux with systemd. A service is a unit file
// <name>.service in the unit directory, driven with systemctl; the event log
// is syslog (sources need no registration there, so installing and removing
// one does nothing).
//
// The process is the service exactly when systemd started it as one: when
// SYSTEMD_EXEC_PID (set by systemd for the process it executes) equals this
// process's id, or, with a systemd too old to set it, when INVOCATION_ID is
// set and the parent is PID 1. Children of a service and shells opened from
// one carry INVOCATION_ID too, which is why the id alone is not enough.
// Under systemd, SIGTERM and SIGINT become the stop request, and readiness
// and stopping are sent to $NOTIFY_SOCKET when systemd set it (Type=notify).
// In the console, SIGINT, SIGTERM and SIGHUP are the stop request.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/service_host.h"

namespace platform {

struct SystemdOptions {
  std::string systemctl = "systemctl";  // searched on PATH without a slash
  std::filesystem::path unit_dir = "/etc/systemd/system";
};

class SystemdServiceHost : public ServiceHost {
 public:
  explicit SystemdServiceHost(SystemdOptions opts = {});

  // False when systemd started this process as its service.
  std::pair<bool, errs::Error> IsAnInteractiveSession();
  std::pair<std::unique_ptr<ServiceManager>, errs::Error> Connect() override;
  errs::Error InstallEventSource(const std::string& name,
                                 const std::string& message_file,
                                 bool expandable,
                                 uint32_t event_types) override;
  errs::Error RemoveEventSource(const std::string& name) override;
  std::pair<std::unique_ptr<EventLog>, errs::Error> OpenEventLog(
      const std::string& source) override;
  errs::Error RunService(const std::string& name, Handler& handler) override;
  // systemd records the process's exit status itself.
  void ReportFatalStop(uint32_t) override {}
  errs::Error RunConsole(const std::string& name, Handler& handler) override;

 private:
  SystemdOptions opts_;
};

// The rule above, on the values it reads (empty when a variable is unset).
bool StartedBySystemd(std::string_view exec_pid, std::string_view invocation_id,
                      pid_t pid, pid_t ppid);

// The unit file that runs exe_path with config.arguments, restarted after a
// failure and sandboxed (no new privileges, private /tmp, the OS and home
// directories read-only or hidden) with its data directory (config.data_dir,
// or mllp beside the program) writable. An error for a path or argument
// that a unit file cannot carry (relative, or with control characters).
std::pair<std::string, errs::Error> UnitFile(const std::string& exe_path,
                                             const ServiceConfig& config);

// Sends state ("READY=1", "STOPPING=1") to $NOTIFY_SOCKET; nothing when it
// is unset.
errs::Error SdNotify(const std::string& state);

// Maps systemd's ActiveState onto the service states.
Status StatusFromActiveState(std::string_view active_state);

}  // namespace platform
