// The log file comes first: it is where the lines before the error are, and
// an event log that cannot be reached must not keep the reason from it.
#include "kv_hl7socket/fatal.h"

#include "platform/env.h"
#include "runtime/logwriter/log.h"
#include "runtime/logwriter/logwriter.h"
#include "support/tags/tags.h"

namespace kv_hl7socket {

void ReportFatal(platform::ServiceHost& host, const std::string& name,
                 const std::filesystem::path& log_dir, std::string_view text,
                 FatalReach reach) {
  const std::string line =
      "Fatal error, the program ends: " + std::string(text);
  // Standard error or the gateway's own writer, which echoes on the console.
  logwriter::Log(tags::kFatalError, line);
  if (reach == FatalReach::kStandardError) return;
  std::string who = name;
  if (logwriter::HasOutput()) {
    logwriter::FlushOutput();
  } else if (reach == FatalReach::kLogFile) {
    // The line is on standard error already; the file needs no echo.
    auto writer = logwriter::NewLogWriter(log_dir, "log", false, kLogTitle);
    logwriter::SetOutput(writer);
    logwriter::Log(tags::kFatalError, line);
    logwriter::SetOutput(nullptr);
    writer->Close();
  } else {
    // The running gateway's events carry the same name.
    who += " (process " +
           std::to_string(platform::Env::Default()->ProcessId()) + ")";
  }
  auto [elog, err] = host.OpenEventLog(name);
  if (!err)
    elog->Error(1, who + " ended by a fatal error: " + std::string(text));
  host.ReportFatalStop(kFatalExitCode);
}

}  // namespace kv_hl7socket
