// The operating system's service host behind one small interface: the
// service manager (create, open, start,
// control, query, delete), event-log sources and reporting, the dispatcher
// that runs a service handler for the manager, and the console runner that
// runs the same handler in a terminal. Numbers are the service manager's own
// (states, controls, accepted-control bits), so a native backend passes them
// through unchanged; other backends map their manager onto them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/errs/errs.h"

namespace platform {

// Service states.
enum class State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Control codes; 128 to 255 are user-defined.
enum Cmd : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
  // The system is about to shut down: sent before kShutdown, to a service
  // that accepts it, with the time its registration asks for.
  kPreshutdown = 15,
};

// Bits of Status::accepts.
enum Accepted : uint32_t {
  kAcceptStop = 1,
  kAcceptPauseAndContinue = 2,
  kAcceptShutdown = 4,
  kAcceptPreshutdown = 256,
};

struct Status {
  State state = State::kStopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  bool operator==(const Status&) const = default;
};

// One control request for a running handler, with the status the host last
// saw reported.
struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t event_type = 0;
  uint32_t event_data = 0;
  Status current_status;
};

// The queue of control requests a handler takes from. Put never blocks; Take
// waits for the next request in arrival order.
class RequestQueue {
 public:
  void Put(const ChangeRequest& r);
  ChangeRequest Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> q_;
};

// Where a handler reports its statuses.
using StatusSink = std::function<void(const Status&)>;

// What the dispatcher and the console runner run.
class Handler {
 public:
  struct Result {
    bool ssec = false;    // errno is service-specific
    uint32_t errno_ = 0;  // exit code; 0 is success
  };
  virtual ~Handler() = default;
  // r may be null when the host delivers no requests.
  virtual Result Execute(const std::vector<std::string>& args, RequestQueue* r,
                         const StatusSink& changes) = 0;
};

// The account a service runs as.
enum class Account {
  // The system's own (Windows: LocalSystem).
  kSystem,
  // One of the service's own where the manager has them (Windows: the
  // virtual account NT SERVICE\<name>, with an unrestricted service SID
  // and only the privileges the gateway needs, granted data_dir); the
  // system's own elsewhere.
  kOwn,
};

// How a service is registered. The defaults: its own process, started
// automatically at system start, normal error control, the system account,
// no dependencies, no description, no recovery.
struct ServiceConfig {
  std::string display_name;
  std::string description;  // none when empty
  bool auto_start = true;
  // Recovery: after the n-th failure in a row the manager restarts the
  // service after restart_after[n-1] (the last delay for every later one);
  // a stop with a non-zero exit code counts as a failure. The count starts
  // again after reset_failures_after without a failure. None when empty.
  std::vector<std::chrono::milliseconds> restart_after;
  std::chrono::seconds reset_failures_after{0};
  // Words the manager passes to the program after its path.
  std::vector<std::string> arguments = {};
  // The directory the service keeps its data in, for a manager that must be
  // told what the service may write; empty: "mllp" beside the program.
  std::string data_dir = {};
  Account account = Account::kSystem;
  // How long a manager that warns services of a shutdown before it happens
  // (Windows) waits for the service to stop then; zero: its default.
  std::chrono::milliseconds preshutdown_timeout{0};
  // A file the service cannot do useful work without (its settings): a
  // manager that starts services at system start (Windows) registers an
  // auto_start service to start on demand while the file does not exist,
  // so that it never runs on placeholders. Registering it again once the
  // file is there makes it start with the system. Empty: no such file.
  std::string needs_file = {};
};

// An open service; closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  // Starts the service with no arguments; does not wait for any state.
  virtual errs::Error Start() = 0;
  // Sends control code c; the status is the one current after the send.
  virtual std::pair<Status, errs::Error> Control(uint32_t c) = 0;
  virtual std::pair<Status, errs::Error> Query() = 0;
  virtual errs::Error Delete() = 0;
};

// What an open service handle may be used for (bits): a command asks for
// what it does and no more, so that it needs no more rights than that.
enum Access : uint32_t {
  kAccessQuery = 1,    // Query
  kAccessStart = 2,    // Start
  kAccessControl = 4,  // Control
  kAccessDelete = 8,   // Delete
  kAccessAll = 15,
};

// A connection to the service manager, which asks only to connect;
// disconnected when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // access: the Access bits the caller will use.
  virtual std::pair<std::unique_ptr<Service>, errs::Error> OpenService(
      const std::string& name, uint32_t access = kAccessAll) = 0;
  // exe_path is the program's full path; the service runs it with
  // config.arguments.
  virtual std::pair<std::unique_ptr<Service>, errs::Error> CreateService(
      const std::string& name, const std::string& exe_path,
      const ServiceConfig& config) = 0;
  // Registers the existing service name again with exe_path and config, as
  // CreateService would have; refused when it runs another program, so that
  // installing twice (or over an older version in the same place) is no
  // error while a service of another installation stays. Backends that
  // cannot change a registration refuse every one.
  virtual std::pair<std::unique_ptr<Service>, errs::Error> UpdateService(
      const std::string& name, const std::string& exe_path,
      const ServiceConfig& config) {
    (void)exe_path;
    (void)config;
    return {nullptr, errs::Error("service " + name + " already exists")};
  }
};

// A reporting handle on the event log for one source; closed when destroyed.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual errs::Error Info(uint32_t eid, const std::string& msg) = 0;
  virtual errs::Error Error(uint32_t eid, const std::string& msg) = 0;
};

// Event types a source declares (bits).
enum EventTypes : uint32_t {
  kEventError = 1,
  kEventWarning = 2,
  kEventInfo = 4,
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  virtual std::pair<std::unique_ptr<ServiceManager>, errs::Error> Connect() = 0;

  // Registers the event-log source name, or writes an existing
  // registration over. message_file is stored as an expandable string when
  // expandable.
  virtual errs::Error InstallEventSource(const std::string& name,
                                         const std::string& message_file,
                                         bool expandable,
                                         uint32_t event_types) = 0;
  // Removes the source name; no error when it is not registered.
  virtual errs::Error RemoveEventSource(const std::string& name) = 0;
  virtual std::pair<std::unique_ptr<EventLog>, errs::Error> OpenEventLog(
      const std::string& source) = 0;

  // The dispatcher: connects this process to the manager as service name and
  // runs handler until it returns, relaying control requests and statuses;
  // then reports stopped with the handler's exit code. Fails with kind
  // kNotAService when the manager did not start this process.
  virtual errs::Error RunService(const std::string& name, Handler& handler) = 0;

  // For a fatal error that ends the process while RunService's handler
  // runs: reports the service stopped with the service-specific exit code
  // code, so that the manager records a failure with its code rather than a
  // process that vanished. Does nothing otherwise.
  virtual void ReportFatalStop(uint32_t code) = 0;

  // The console runner: runs handler without the manager. Every interrupt
  // of the console becomes a stop request carrying the last status reported;
  // statuses are only remembered. A non-zero exit code becomes the error.
  virtual errs::Error RunConsole(const std::string& name, Handler& handler) = 0;
};

// The text of a console runner's error for a non-zero exit code.
errs::Error ExitCodeError(uint32_t errno_);

// The service host of the platform the program was built for.
std::unique_ptr<ServiceHost> NewDefaultServiceHost();

// Makes writes to a closed pipe or a reset socket fail instead of ending the
// process: a console pipe that went away or a sender that hung up must not
// stop the gateway. Called once at program start; nothing to do where such
// a write is only an error anyway.
void IgnoreBrokenPipes();

// Has a console show the program's output, which is UTF-8 (log lines with
// paths and names in any script), as it is. Called once at program start;
// POSIX terminals take UTF-8 already, a Windows console is switched to it.
void UseUtf8Console();

// Gives the console back the code page it had before UseUtf8Console, for
// the programs that run in the same window afterwards. Called before the
// process ends.
void RestoreConsole();

// The program's arguments as UTF-8, program path first. POSIX systems hand
// them to main as they are; Windows hands main the arguments in the system's
// ANSI code page, so there they come from the wide command line instead and
// a path with any character survives.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace platform
