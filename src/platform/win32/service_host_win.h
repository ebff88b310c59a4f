// The service host on Windows: the service control manager, the event log
// of the Application log, the service dispatcher and the console's control
// handler. The interface's numbers are the manager's own, so states,
// controls and accepted-control bits pass through unchanged.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/service_host.h"

namespace platform {

class WinServiceHost : public ServiceHost {
 public:
  std::pair<std::unique_ptr<ServiceManager>, errs::Error> Connect() override;
  errs::Error InstallEventSource(const std::string& name,
                                 const std::string& message_file,
                                 bool expandable,
                                 uint32_t event_types) override;
  errs::Error RemoveEventSource(const std::string& name) override;
  std::pair<std::unique_ptr<EventLog>, errs::Error> OpenEventLog(
      const std::string& source) override;
  // One service per process: a second call while one runs fails.
  errs::Error RunService(const std::string& name, Handler& handler) override;
  void ReportFatalStop(uint32_t code) override;
  errs::Error RunConsole(const std::string& name, Handler& handler) override;
};

// The command line the manager runs for exe_path: the path always in
// quotes, so that a path with blanks cannot be read as a shorter program
// with arguments, then each argument quoted so that the program reads it
// back as it was. An error for a path that is not absolute or holds a quote
// or a control character, or an argument with a control character.
std::pair<std::string, errs::Error> ServiceCommandLine(
    const std::string& exe_path,
    const std::vector<std::string>& arguments = {});

// The virtual account of service name: NT SERVICE\<name>.
std::string ServiceAccountName(const std::string& name);

// The privileges a service of the gateway keeps under its own account, as
// the manager takes them: names each ended by a null, then one more.
inline constexpr wchar_t kServicePrivileges[] = L"SeChangeNotifyPrivilege\0";

// The registry key (below HKEY_LOCAL_MACHINE) of event-log source name.
std::string EventSourceKey(const std::string& name);

}  // namespace platform
