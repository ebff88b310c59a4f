// Registering and unregistering the service and its event-log source.
#pragma once

#include <string>
#include <utility>

#include "platform/service_host.h"
#include "support/errs/errs.h"

namespace kv_hl7socket {

// The message file the event-log source declares.
inline constexpr char kEventMessageFile[] =
    "%SystemRoot%\\System32\\EventCreate.exe";

// The program's full path from argv0 (the path it was started by), trying
// argv0 with ".exe" appended when it has no extension.
std::pair<std::string, errs::Error> exePath(const std::string& argv0);

// Registers service name (display name desc) to run the program alone, and
// its event-log source; leaves no service behind when the source fails.
errs::Error installService(platform::ServiceHost& host,
                           const std::string& argv0, const std::string& name,
                           const std::string& desc);

// Stops a running service without waiting, then unregisters it and its
// event-log source if it has stopped by then.
errs::Error removeService(platform::ServiceHost& host, const std::string& name);

}  // namespace kv_hl7socket
