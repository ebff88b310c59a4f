// Registering and unregistering the service and its event-log source.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kv_hl7socket/manage.h"
#include "platform/service_host.h"
#include "support/errs/errs.h"

namespace kv_hl7socket {

// The message file the event-log source declares.
inline constexpr char kEventMessageFile[] =
    "%SystemRoot%\\System32\\EventCreate.exe";

// The program's full path from argv0 (the path it was started by), trying
// argv0 with ".exe" appended when it has no extension.
std::pair<std::string, errs::Error> exePath(const std::string& argv0);

// What the service's entry in the service list says of it.
inline constexpr char kDescription[] =
    "Receives HL7 v2 messages over MLLP, keeps each on disk before it is "
    "acknowledged, and uploads them to the document server.";

// The word of "install --account" that keeps the system's account.
inline constexpr char kSystemAccount[] = "LocalSystem";

// The account install registers the service under for the words after
// "install": none, or "--account" and either kSystemAccount or the
// service's own account (NT SERVICE\<name>), in any case. An error for
// other words.
std::pair<platform::Account, errs::Error> installAccount(
    const std::vector<std::string>& words, const std::string& name);

// Registers service name (display name desc) to run the program under
// account, with "--data data_dir" when data_dir is not empty, with
// kDescription and recovery (restart after 5 s, 5 s, then 30 s; the count
// starts again after a day without failure), and its event-log source
// (writing one left by an earlier install over); leaves no service behind
// when the source fails. An existing service of the same program is
// registered again (the manager's UpdateService); the service starts with
// the system only once its settings file exists (ServiceConfig::needs_file).
errs::Error installService(platform::ServiceHost& host,
                           const std::string& argv0, const std::string& name,
                           const std::string& desc,
                           const std::string& data_dir = "",
                           platform::Account account = platform::Account::kOwn);

// Stops a running service and waits for it to stop as stop does (checking
// after every poll period until timeout), then unregisters it and its
// event-log source. A service that is still not stopped by then stays. The
// event-log source is removed also when the service is not installed.
errs::Error removeService(platform::ServiceHost& host, const std::string& name,
                          WaitOptions wait = {});

}  // namespace kv_hl7socket
