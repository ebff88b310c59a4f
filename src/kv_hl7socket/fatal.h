// What the program does with a fatal error before its process ends: the
// reason goes through the process logger, is written out to the day's log
// file at once with every line logged before it, and is reported as an
// error event, so that a service that ends on its own leaves its reason
// where an operator looks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/service_host.h"

namespace kv_hl7socket {

// The first line of every daily log file of the program.
inline constexpr char kLogTitle[] = "Kelvora 6 HL7 Socket Version 9";

// The service-specific exit code of a service ended by a fatal error.
inline constexpr uint32_t kFatalExitCode = 1;

// Where a fatal error is reported. Only the gateway that holds the data
// directory (or would, as no other does) writes into its daily log: a
// person reading it must not take another process's end for the service's.
enum class FatalReach {
  // The day's log file, the event log and the service's stop.
  kLogFile,
  // Another gateway holds the data directory: standard error and the event
  // log, with this process's id; the service's stop.
  kNotOurLog,
  // A command ("status", "resend"...): standard error and the exit code
  // alone.
  kStandardError,
};

// Reports text as a fatal error of service name. Before the gateway routes
// the process logger to its log files (the settings are read first), a
// writer of its own stores the line in the day's file in log_dir. Last,
// a process running as the service reports it stopped with kFatalExitCode.
void ReportFatal(platform::ServiceHost& host, const std::string& name,
                 const std::filesystem::path& log_dir, std::string_view text,
                 FatalReach reach = FatalReach::kLogFile);

}  // namespace kv_hl7socket
