// "kv_hl7socket status": what an interface analyst asks first (are
// messages flowing, is anything piling up, when did the last upload work),
// read from the data directory alone, so it answers whether the gateway
// runs or not and never holds it up: the spool is only listed and
// stat'ed, the uploader's state file (upload/pass_state.h) only read, and
// the data directory's lock (service/data_lock.h) only looked at.
//
// The exit status follows the monitoring-plugin convention: 0 OK, 1
// WARNING, 2 CRITICAL, 3 UNKNOWN. Critical: no gateway runs on the
// directory, or the oldest waiting message or the failed passes in a row
// reach their critical threshold. Warning: they reach their warning
// threshold, or rejected messages wait for an operator. Unknown: the
// spool or the state cannot be read, or a threshold setting is not a
// whole number (critical still wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "intake/port_listener.h"
#include "platform/env.h"
#include "support/ezjson/ezjson.h"
#include "upload/pass_state.h"

namespace ops {

enum Level { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// Threshold settings (conninfo.json) and their defaults.
inline constexpr char kOldestWarnKey[] = "statusOldestWarnSeconds";
inline constexpr char kOldestCriticalKey[] = "statusOldestCriticalSeconds";
inline constexpr char kFailedWarnKey[] = "statusFailedPassesWarn";
inline constexpr char kFailedCriticalKey[] = "statusFailedPassesCritical";

struct Thresholds {
  int64_t oldestWarnSeconds = 600;
  int64_t oldestCriticalSeconds = 3600;
  int64_t failedPassesWarn = 3;
  int64_t failedPassesCritical = 30;
};

// The thresholds settings asks for; a key that is not a positive whole
// number keeps its default and adds a problem to problems.
Thresholds ThresholdsOf(const ezjson::Map& settings,
                        std::vector<std::string>* problems);

// The running gateway's port states (intake/port_listener.h), which it
// rewrites in the data directory whenever one changes.
inline constexpr char kPortStateFile[] = "ports.state.json";
errs::Error WritePortStates(platform::Env* env,
                            const std::filesystem::path& dataDir,
                            const std::vector<intake::PortState>& states);

struct PortStatus {
  int port = 0;
  // What the running gateway says of the port: "listening", "refusing" or
  // "not started", and why; empty when no gateway runs or it has not said.
  std::string state = {};
  std::string stateReason = {};
  int64_t stateAgeSeconds = 0;  // since the gateway last changed a state
  int64_t waiting = 0;          // messages in files/ and resend/
  int64_t waitingBytes = 0;
  std::optional<int64_t> oldestAgeSeconds = {};  // none: nothing waits
  int64_t rejected = 0;                          // in rejected/
  // A TLS port's certificate: when it ends, and how long from now.
  std::optional<std::chrono::system_clock::time_point> tlsCertExpiry = {};
  std::optional<int64_t> tlsCertSecondsLeft = {};
  // Why the gateway cannot spool what the port receives (its directory
  // belongs to another account than the data directory); empty: nothing
  // found.
  std::string refusing = {};
};

struct GatewayStatus {
  std::optional<int64_t> gatewayPid;  // none: no gateway runs
  bool paused = false;                // "kv_hl7socket pause" is in force
  std::vector<PortStatus> ports;
  std::optional<upload::PassState> lastPass;
  std::optional<int64_t> passwordAgeSeconds;
  // The earliest expiry of the TLS ports' certificates, when there are any.
  std::optional<std::chrono::system_clock::time_point> tlsCertExpiry;
  std::vector<std::string> problems;  // what could not be read
};

// Reads the status of dataDir at now.
GatewayStatus Collect(platform::Env* env, const std::filesystem::path& dataDir,
                      std::chrono::system_clock::time_point now);

// Reads the certificate of every TLS port of s (the settings' mllpTls)
// into s; one that cannot be read is a problem. Only the certificate files
// are read, so a gateway serving them is not held up. A certificate that
// has ended is critical; one that ends within 30 days a warning.
void CollectTls(GatewayStatus* s, const ezjson::Map& settings,
                const std::filesystem::path& dataDir,
                std::chrono::system_clock::time_point now);

struct Verdict {
  Level level = kOk;
  std::vector<std::string> reasons;  // why it is not OK
};

Verdict Judge(const GatewayStatus& s, const Thresholds& t);

// The status for people, and as one JSON object for scripts.
std::string HumanText(const GatewayStatus& s, const Verdict& v,
                      const std::filesystem::path& dataDir);
std::string JsonText(const GatewayStatus& s, const Verdict& v,
                     const std::filesystem::path& dataDir);

// The keys status uses from dataDir's conninfo.json (thresholds, TLS
// ports), read without the settings store: nothing is written, no password
// needed. No file, or one this account may not read (a monitoring account
// in the service's group), gives the defaults; a file that cannot be read
// otherwise or is no JSON object is an error naming it.
std::pair<ezjson::Map, errs::Error> ReadStatusSettings(
    platform::Env* env, const std::filesystem::path& dataDir);

// RunStatus with the settings of dataDir (ReadStatusSettings); one that
// cannot be read is a problem of the status (unknown).
int RunStatus(platform::Env* env, const std::filesystem::path& dataDir,
              const std::vector<std::string>& words, std::ostream& out,
              std::ostream& err);

// The command: words after "status" ("--json" or nothing); writes to out
// and returns the exit status (3 for words it does not know, on err).
// settingsErr says why the settings file could not be read (settings are
// then the defaults): a problem, so the status is unknown.
int RunStatus(platform::Env* env, const std::filesystem::path& dataDir,
              const ezjson::Map& settings,
              const std::vector<std::string>& words, std::ostream& out,
              std::ostream& err, const std::string& settingsProblem = "");

}  // namespace ops
