// The command line: one verb, compared without regard to case. The service
// is registered without arguments, so a process without a command is the
// service, and a command always runs the command, whoever started it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kv_hl7socket/manage.h"
#include "platform/service_host.h"
#include "support/errs/errs.h"

namespace kv_hl7socket {

inline constexpr char kServiceName[] = "kv_hl7socket";
inline constexpr char kDisplayName[] = "Kelvora HL7 Socket Service";

// Event IDs, one per kind of trouble, so that monitoring rules can tell
// them apart. The service's own messages (starting, stopped, failed, ended
// by a fatal error) keep ID 1.
// A failed install or remove: the installer runs them where no one sees
// their output.
inline constexpr uint32_t kEventCommandFailed = 10;
// A settings file that failed to reload.
inline constexpr uint32_t kEventSettingsNotReloaded = 11;
// What the service account's sign-in reports.
inline constexpr uint32_t kEventSignIn = 12;
// A port's trouble (a TLS port that cannot serve, say).
inline constexpr uint32_t kEventIntake = 13;
// A message the server refused, set aside in rejected.
inline constexpr uint32_t kEventRejected = 14;
// A program directory others may write to.
inline constexpr uint32_t kEventProgramDirWritable = 15;
// A --data directory that is not there.
inline constexpr uint32_t kEventDataDirMissing = 16;
// A data directory others may access, or owned by another account.
inline constexpr uint32_t kEventDataDirExposed = 17;

// Runs the service handler (runService with the service name); isDebug
// runs it in the console. Returns runService's error.
using RunServiceFn = std::function<errs::Error(bool isDebug)>;

// Moves every rejected message back to be uploaded again: the count moved,
// and the first error.
using ResendFn = std::function<std::pair<int, errs::Error>()>;

// Shows the gateway's status for the words after "status" and returns the
// exit status of a monitoring check (0 OK, 1 warning, 2 critical, 3
// unknown).
using StatusFn = std::function<int(const std::vector<std::string>& words)>;

// What only the program itself provides.
struct EntryOptions {
  // The data directory the operator chose (--data), which install records
  // in the service definition; empty: the default one.
  std::string dataDir;
  // "status" runs it (none: it fails).
  StatusFn status;
  // "trace" runs it with the words after it and returns its exit status
  // (0 found, 1 not found, 2 usage).
  StatusFn trace;
  // When set, "pause" (true) and "continue" (false) reach the running
  // gateway through it rather than the service manager (Linux).
  std::function<errs::Error(bool pause)> pause;
};

// Writes the usage text with errmsg to err; returns the exit status 2.
int usage(std::ostream& err, const std::string& errmsg,
          const std::string& argv0);

// Performs what args (argv, program path first) ask and returns the exit
// status: 0 success, 1 failed command, 2 usage error. Failures are logged
// through the process logger. "resend" runs resend (none: it fails);
// "status" returns the status's own exit status.
int Entry(const std::vector<std::string>& args, platform::ServiceHost& host,
          const RunServiceFn& run, std::ostream& err, WaitOptions wait = {},
          const ResendFn& resend = {}, const EntryOptions& more = {});

}  // namespace kv_hl7socket
