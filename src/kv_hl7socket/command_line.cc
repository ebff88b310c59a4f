// The entry point's decisions, apart from process start so that tests can
// drive them with a fake service host.
#include "kv_hl7socket/command_line.h"

#include <cctype>

#include "kv_hl7socket/install.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace kv_hl7socket {

int usage(std::ostream& err, const std::string& errmsg,
          const std::string& argv0) {
  err << errmsg << "\n\nusage: " << argv0
      << " [--data DIR] <command>\n"
         "       where <command> is one of\n"
         "       install [--account LocalSystem], remove, debug, start, "
         "stop,\n"
         "       pause, continue, resend, status [--json], or trace ID\n"
         "       (the story of the message with control ID ID).\n"
         "       --data DIR keeps settings, spool and logs in DIR (an "
         "existing,\n"
         "       absolute directory) instead of mllp beside the program.\n";
  err.flush();
  return 2;
}

namespace {

// Says why a command failed, with a hint where a person can act on it.
void reportFailure(platform::ServiceHost& host, const std::string& cmd,
                   const errs::Error& failed) {
  std::string hint;
  if (failed.kind() == errs::Kind::kAccessDenied) {
    hint = " (run it as an administrator: from an elevated command prompt)";
  }
  const std::string line =
      "failed to " + cmd + " " + kServiceName + ": " + failed.text() + hint;
  logwriter::Log(tags::kCommandFailed, line);
  // The installer runs these where no one sees the output: its event
  // keeps the reason.
  if (cmd == "install" || cmd == "remove") {
    if (auto [elog, err] = host.OpenEventLog(kServiceName); !err) {
      elog->Error(kEventCommandFailed, line);
    }
  }
}

}  // namespace

int Entry(const std::vector<std::string>& args, platform::ServiceHost& host,
          const RunServiceFn& run, std::ostream& err, WaitOptions wait,
          const ResendFn& resend, const EntryOptions& more) {
  const std::string argv0 = args.empty() ? "" : args[0];
  if (args.size() < 2) {
    // Only the manager can tell whether it started this process: the
    // dispatcher fails at once when it did not.
    errs::Error run_err = run(false);
    if (run_err.kind() == errs::Kind::kNotAService) {
      return usage(err, "no command specified", argv0);
    }
    return run_err ? 1 : 0;
  }

  std::string cmd = args[1];
  for (char& ch : cmd) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  errs::Error failed;
  if (cmd == "debug") {
    return run(true) ? 1 : 0;
  } else if (cmd == "install") {
    auto [account, account_err] = installAccount(
        std::vector<std::string>(args.begin() + 2, args.end()), kServiceName);
    if (account_err) return usage(err, account_err.text(), argv0);
    failed = installService(host, argv0, kServiceName, kDisplayName,
                            more.dataDir, account);
  } else if (cmd == "status") {
    if (!more.status) {
      err << "status: not available in this program\n";
      return 3;
    }
    return more.status(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (cmd == "trace") {
    if (!more.trace) {
      err << "trace: not available in this program\n";
      return 2;
    }
    return more.trace(std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (cmd == "remove") {
    failed = removeService(host, kServiceName, wait);
  } else if (cmd == "start") {
    failed = startService(host, kServiceName);
  } else if (cmd == "stop") {
    failed = controlService(host, kServiceName, platform::kStop,
                            platform::State::kStopped, wait);
  } else if ((cmd == "pause" || cmd == "continue") && more.pause) {
    failed = more.pause(cmd == "pause");
  } else if (cmd == "pause") {
    failed = controlService(host, kServiceName, platform::kPause,
                            platform::State::kPaused, wait);
  } else if (cmd == "continue") {
    failed = controlService(host, kServiceName, platform::kContinue,
                            platform::State::kRunning, wait);
  } else if (cmd == "resend") {
    // Only renames in the spool: safe whether the gateway runs or not.
    auto [moved, resendErr] =
        resend ? resend()
               : std::pair(0, errs::Error("not available in this program"));
    logwriter::Log(tags::kRejectedResent, moved,
                   "rejected messages moved to resend for the next upload");
    failed = resendErr;
  } else {
    return usage(err, "invalid command " + cmd, argv0);
  }
  if (failed) {
    reportFailure(host, cmd, failed);
    return 1;
  }
  return 0;
}

}  // namespace kv_hl7socket
