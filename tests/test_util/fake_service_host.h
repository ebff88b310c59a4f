// An in-memory service host for tests. It keeps what a service manager
// keeps (services with their registration and status, event sources, the
// events reported) and behaves like one where commands can tell: it refuses
// controls a service does not accept and what a handle was not opened for,
// refuses a second service of the same name, writes an event source over, and a
// started service runs a program the test supplies (normally the dispatcher
// with a handler) on a thread of its own. A service whose status a test sets by
// hand and that no handler serves models a hung service: it never reaches
// another state by itself.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/service_host.h"

namespace platform {

class FakeServiceHost : public ServiceHost {
 public:
  // What a started service runs, as its process would.
  using Program = std::function<void()>;

  // Operations that can be made to fail with a given error.
  enum class Op {
    kConnect,
    kCreate,
    kDelete,
    kStart,
    kQuery,
    kOpenEventLog,
  };

  struct ServiceInfo {
    std::string exe_path;
    ServiceConfig config;
    Status status;
    std::vector<Status> reported;    // by its handler, in order
    std::vector<uint32_t> controls;  // delivered to it, in order
    int queries = 0;
    std::vector<uint32_t> opened_with;   // the access of each open, in order
    std::optional<uint32_t> exit_code;   // set when its dispatcher returned
    std::optional<uint32_t> fatal_code;  // what ReportFatalStop reported
  };

  struct EventSource {
    std::string message_file;
    bool expandable = false;
    uint32_t event_types = 0;
  };

  struct Event {
    std::string source;
    bool error = false;
    uint32_t eid = 0;
    std::string text;
    bool operator==(const Event&) const = default;
  };

  FakeServiceHost() = default;
  FakeServiceHost(const FakeServiceHost&) = delete;
  FakeServiceHost& operator=(const FakeServiceHost&) = delete;
  // Stops every service still served by a handler and waits for its program.
  ~FakeServiceHost() override;

  // Set-up.
  // An empty error heals the operation.
  void Fail(Op op, errs::Error err);
  void SetProgram(const std::string& name, Program program);
  void SetStatus(const std::string& name, Status status);
  void AddEventSource(const std::string& name);
  // A console interrupt: a stop request for the running console runner.
  // False when no console runner is running.
  bool Interrupt();

  // Inspection.
  std::optional<ServiceInfo> Info(const std::string& name);
  std::optional<EventSource> Source(const std::string& name);
  std::vector<Event> Events();
  std::vector<Status> ConsoleReported();
  // Manager connections, service handles and event-log handles still open.
  int OpenHandles();

  // ServiceHost.
  std::pair<std::unique_ptr<ServiceManager>, errs::Error> Connect() override;
  errs::Error InstallEventSource(const std::string& name,
                                 const std::string& message_file,
                                 bool expandable,
                                 uint32_t event_types) override;
  errs::Error RemoveEventSource(const std::string& name) override;
  std::pair<std::unique_ptr<EventLog>, errs::Error> OpenEventLog(
      const std::string& source) override;
  errs::Error RunService(const std::string& name, Handler& handler) override;
  // Every service a handler serves is stopped with code.
  void ReportFatalStop(uint32_t code) override;
  errs::Error RunConsole(const std::string& name, Handler& handler) override;

 private:
  class Manager;
  class FakeService;
  class FakeEventLog;

  struct Entry {
    ServiceInfo info;
    bool launching = false;         // started, dispatcher not yet connected
    RequestQueue* queue = nullptr;  // set while a handler serves it
  };

  errs::Error failure(Op op);            // requires mu_
  Entry* find(const std::string& name);  // requires mu_

  // Service operations, by name.
  std::pair<std::unique_ptr<Service>, errs::Error> open(const std::string& name,
                                                        uint32_t access);
  std::pair<std::unique_ptr<Service>, errs::Error> create(
      const std::string& name, const std::string& exe_path,
      const ServiceConfig& config);
  errs::Error start(const std::string& name);
  std::pair<Status, errs::Error> control(const std::string& name, uint32_t c);
  std::pair<Status, errs::Error> query(const std::string& name);
  errs::Error remove(const std::string& name);
  void closeHandle();

  std::mutex mu_;
  std::map<Op, errs::Error> failures_;
  std::map<std::string, Program> programs_;
  std::map<std::string, Entry> services_;
  std::map<std::string, EventSource> sources_;
  std::vector<Event> events_;
  RequestQueue* console_ = nullptr;
  Status console_status_;
  std::vector<Status> console_reported_;
  int open_handles_ = 0;
  std::vector<std::thread> processes_;
};

}  // namespace platform
