// The in-memory service host. Error texts are the ones a service manager
// gives for the same refusals.
#include "test_util/fake_service_host.h"

namespace platform {
namespace {

const char kNoService[] =
    "The specified service does not exist as an installed service.";
const char kExists[] = "The specified service already exists.";
const char kNotActive[] = "The service has not been started.";
const char kAlreadyRunning[] = "An instance of the service is already running.";
const char kNotValid[] = "The requested control is not valid for this service.";
const char kCannotAccept[] =
    "The service cannot accept control messages at this time.";
const char kBadParameter[] = "The parameter is incorrect.";
const char kNoResponse[] =
    "The service did not respond to the start or control request in a timely "
    "fashion.";
const char kCannotConnect[] =
    "The service process could not connect to the service controller.";

}  // namespace

// Refuses what its handle was not opened for, as the manager does.
class FakeServiceHost::FakeService : public Service {
 public:
  // access_ is the mask this handle was opened with. Each operation checks its own bit before
  // reaching the host, so a denied call leaves the host's records (controls, queries) untouched.
  FakeService(FakeServiceHost& host, std::string name, uint32_t access)
      : host_(host), name_(std::move(name)), access_(access) {}
  // Every handle the host hands out raises open_handles_, and each destructor lowers it again,
  // which is how OpenHandles shows a handle left open. closeHandle takes mu_, so a handle must
  // never be destroyed while mu_ is held.
  ~FakeService() override { host_.closeHandle(); }
  errs::Error Start() override {
    if (!(access_ & kAccessStart)) return denied();
    return host_.start(name_);
  }
  std::pair<Status, errs::Error> Control(uint32_t c) override {
    if (!(access_ & kAccessControl)) return {Status{}, denied()};
    return host_.control(name_, c);
  }
  std::pair<Status, errs::Error> Query() override {
    if (!(access_ & kAccessQuery)) return {Status{}, denied()};
    return host_.query(name_);
  }
  errs::Error Delete() override {
    if (!(access_ & kAccessDelete)) return denied();
    return host_.remove(name_);
  }

 private:
  // Refusals for missing access carry the kind kAccessDenied, so callers can tell them apart by
  // kind as well as by text.
  static errs::Error denied() {
    return errs::Error(errs::Kind::kAccessDenied, "Access is denied.");
  }
  FakeServiceHost& host_;
  std::string name_;
  uint32_t access_;
};

class FakeServiceHost::Manager : public ServiceManager {
 public:
  explicit Manager(FakeServiceHost& host) : host_(host) {}
  ~Manager() override { host_.closeHandle(); }
  std::pair<std::unique_ptr<Service>, errs::Error> OpenService(
      const std::string& name, uint32_t access = kAccessAll) override {
    return host_.open(name, access);
  }
  std::pair<std::unique_ptr<Service>, errs::Error> CreateService(
      const std::string& name, const std::string& exe_path,
      const ServiceConfig& config) override {
    return host_.create(name, exe_path, config);
  }

 private:
  FakeServiceHost& host_;
};

class FakeServiceHost::FakeEventLog : public EventLog {
 public:
  FakeEventLog(FakeServiceHost& host, std::string source)
      : host_(host), source_(std::move(source)) {}
  ~FakeEventLog() override { host_.closeHandle(); }
  errs::Error Info(uint32_t eid, const std::string& msg) override {
    return add(false, eid, msg);
  }
  errs::Error Error(uint32_t eid, const std::string& msg) override {
    return add(true, eid, msg);
  }

 private:
  // Events are appended under the host's mutex because programs run on threads of their own while
  // the test may be reading Events.
  errs::Error add(bool error, uint32_t eid, const std::string& msg) {
    std::lock_guard lock(host_.mu_);
    host_.events_.push_back(Event{source_, error, eid, msg});
    return {};
  }
  FakeServiceHost& host_;
  std::string source_;
};

// The stop request lets each serving handler return, so its program thread can end. The lock is
// released before joining because a finishing program, and RunService's cleanup, take mu_
// themselves; joining with it held would never return.
FakeServiceHost::~FakeServiceHost() {
  {
    std::lock_guard lock(mu_);
    for (auto& [name, e] : services_) {
      if (e.queue) e.queue->Put(ChangeRequest{kStop, 0, 0, e.info.status});
    }
  }
  for (auto& t : processes_) t.join();
}

// failure() hands back the stored error, and each operation tests it with if (auto err = ...). An
// empty error tests false there, so the operation goes ahead.
void FakeServiceHost::Fail(Op op, errs::Error err) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(err);
}

void FakeServiceHost::SetProgram(const std::string& name, Program program) {
  std::lock_guard lock(mu_);
  programs_[name] = std::move(program);
}

// An unknown name is ignored.
void FakeServiceHost::SetStatus(const std::string& name, Status status) {
  std::lock_guard lock(mu_);
  if (Entry* e = find(name)) e->info.status = status;
}

void FakeServiceHost::AddEventSource(const std::string& name) {
  std::lock_guard lock(mu_);
  sources_[name] = EventSource{};
}

bool FakeServiceHost::Interrupt() {
  std::lock_guard lock(mu_);
  if (!console_) return false;
  // The stop request carries the status the console handler last reported, as control does for a
  // service.
  console_->Put(ChangeRequest{kStop, 0, 0, console_status_});
  return true;
}

std::optional<FakeServiceHost::ServiceInfo> FakeServiceHost::Info(
    const std::string& name) {
  std::lock_guard lock(mu_);
  Entry* e = find(name);
  if (!e) return std::nullopt;
  return e->info;
}

std::optional<FakeServiceHost::EventSource> FakeServiceHost::Source(
    const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(name);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeServiceHost::Event> FakeServiceHost::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Status> FakeServiceHost::ConsoleReported() {
  std::lock_guard lock(mu_);
  return console_reported_;
}

int FakeServiceHost::OpenHandles() {
  std::lock_guard lock(mu_);
  return open_handles_;
}

// Requires mu_. With nothing stored for op it returns an empty error, meaning no injected failure.
errs::Error FakeServiceHost::failure(Op op) {
  auto it = failures_.find(op);
  return it == failures_.end() ? errs::Error() : it->second;
}

// Requires mu_. The pointer goes into the map's node: later insertions leave it valid, but erasing
// that name does not.
FakeServiceHost::Entry* FakeServiceHost::find(const std::string& name) {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

void FakeServiceHost::closeHandle() {
  std::lock_guard lock(mu_);
  --open_handles_;
}

std::pair<std::unique_ptr<ServiceManager>, errs::Error>
FakeServiceHost::Connect() {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kConnect)) return {nullptr, err};
  ++open_handles_;
  return {std::make_unique<Manager>(*this), errs::Error()};
}

std::pair<std::unique_ptr<Service>, errs::Error> FakeServiceHost::open(
    const std::string& name, uint32_t access) {
  std::lock_guard lock(mu_);
  Entry* e = find(name);
  // open has no injectable failure; an unknown name is its only refusal. Each success appends its
  // access to opened_with, even when that access later refuses every call.
  if (!e) return {nullptr, errs::Error(kNoService)};
  e->info.opened_with.push_back(access);
  ++open_handles_;
  return {std::make_unique<FakeService>(*this, name, access), errs::Error()};
}

std::pair<std::unique_ptr<Service>, errs::Error> FakeServiceHost::create(
    const std::string& name, const std::string& exe_path,
    const ServiceConfig& config) {
  std::lock_guard lock(mu_);
  // Checks run in order: the injected failure, then a duplicate name. The new entry keeps a
  // default Status, which the rest of this file treats as stopped, and its handle gets kAccessAll.
  if (auto err = failure(Op::kCreate)) return {nullptr, err};
  if (find(name)) return {nullptr, errs::Error(kExists)};
  Entry& e = services_[name];
  e.info.exe_path = exe_path;
  e.info.config = config;
  ++open_handles_;
  return {std::make_unique<FakeService>(*this, name, kAccessAll),
          errs::Error()};
}

// Refusals come in order: the injected failure, an unknown name, a service not stopped, then no
// program set (kNoResponse). On success the service is start pending, the previous run's exit_code
// is cleared, and launching marks that a dispatcher may now connect.
errs::Error FakeServiceHost::start(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kStart)) return err;
  Entry* e = find(name);
  if (!e) return errs::Error(kNoService);
  if (e->info.status.state != State::kStopped) {
    return errs::Error(kAlreadyRunning);
  }
  auto program = programs_.find(name);
  if (program == programs_.end()) return errs::Error(kNoResponse);
  e->info.status = Status{State::kStartPending};
  e->info.exit_code.reset();
  e->launching = true;
  // The program is copied into the thread, so a later SetProgram does not change a run already
  // started. It runs without mu_, normally reaching RunService, which clears launching. The thread
  // is kept in processes_ so the destructor can join it.
  processes_.emplace_back([this, name, run = program->second] {
    run();
    std::lock_guard lock(mu_);
    // A process that ends without having connected leaves it stopped.
    if (Entry* e = find(name); e && e->launching) {
      e->launching = false;
      e->info.status = Status{};
    }
  });
  return {};
}

// The checks go unknown name, then bad code, then stopped service. Example: c = 200 lies in
// 128..255 and passes as user-defined. c = kShutdown, anything between it and 128, or 256 gives
// kBadParameter. A stopped service gives kNotActive only when the code itself is valid.
std::pair<Status, errs::Error> FakeServiceHost::control(const std::string& name,
                                                        uint32_t c) {
  std::lock_guard lock(mu_);
  Entry* e = find(name);
  if (!e) return {Status{}, errs::Error(kNoService)};
  const Status s = e->info.status;
  if (c == kShutdown || (c > kShutdown && c < 128) || c > 255) {
    return {Status{}, errs::Error(kBadParameter)};
  }
  if (s.state == State::kStopped) return {Status{}, errs::Error(kNotActive)};
  // Interrogate and user-defined codes always go through.
  bool accepted = true;
  if (c == kStop) accepted = (s.accepts & kAcceptStop) != 0;
  if (c == kPause || c == kContinue) {
    accepted = (s.accepts & kAcceptPauseAndContinue) != 0;
  }
  // A control the status does not accept is refused differently by state. Example: a stop sent
  // while kStartPending without kAcceptStop gives kCannotAccept; the same stop sent while running
  // gives kNotValid.
  if (!accepted) {
    if (s.state == State::kStartPending || s.state == State::kStopPending) {
      return {Status{}, errs::Error(kCannotAccept)};
    }
    return {Status{}, errs::Error(kNotValid)};
  }
  // Only accepted controls are recorded. The status returned is the one before delivery, not
  // whatever the handler reports in response.
  e->info.controls.push_back(c);
  if (e->queue) e->queue->Put(ChangeRequest{c, 0, 0, s});
  return {s, {}};
}

std::pair<Status, errs::Error> FakeServiceHost::query(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kQuery)) return {Status{}, err};
  Entry* e = find(name);
  if (!e) return {Status{}, errs::Error(kNoService)};
  ++e->info.queries;
  return {e->info.status, {}};
}

errs::Error FakeServiceHost::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kDelete)) return err;
  if (!find(name)) return errs::Error(kNoService);
  // The entry goes even while a handler serves it. That handler's later reports and its cleanup in
  // RunService then find nothing and change nothing.
  services_.erase(name);
  return {};
}

errs::Error FakeServiceHost::InstallEventSource(const std::string& name,
                                                const std::string& message_file,
                                                bool expandable,
                                                uint32_t event_types) {
  std::lock_guard lock(mu_);
  // An existing source of the same name is replaced whole, and this never fails.
  sources_[name] = EventSource{message_file, expandable, event_types};
  return {};
}

errs::Error FakeServiceHost::RemoveEventSource(const std::string& name) {
  std::lock_guard lock(mu_);
  sources_.erase(name);
  return {};
}

std::pair<std::unique_ptr<EventLog>, errs::Error> FakeServiceHost::OpenEventLog(
    const std::string& source) {
  std::lock_guard lock(mu_);
  if (auto err = failure(Op::kOpenEventLog)) return {nullptr, err};
  ++open_handles_;
  return {std::make_unique<FakeEventLog>(*this, source), errs::Error()};
}

// Only a service that start() launched, and that no dispatcher has yet connected, can be run.
// Clearing launching both claims it and keeps the program thread's ending step from resetting its
// status. The queue lives on this stack, so its pointer is cleared under the lock before return;
// no Put can reach it afterwards.
errs::Error FakeServiceHost::RunService(const std::string& name,
                                        Handler& handler) {
  RequestQueue queue;
  {
    std::lock_guard lock(mu_);
    Entry* e = find(name);
    if (!e || !e->launching)
      return errs::Error(errs::Kind::kNotAService, kCannotConnect);
    e->launching = false;
    e->queue = &queue;
  }
  auto report = [this, name](const Status& s) {
    std::lock_guard lock(mu_);
    if (Entry* e = find(name)) {
      e->info.status = s;
      e->info.reported.push_back(s);
    }
  };
  // Execute runs without mu_, so controls can be delivered and statuses reported while it runs.
  Handler::Result res = handler.Execute({name}, &queue, report);
  std::lock_guard lock(mu_);
  if (Entry* e = find(name)) {
    e->queue = nullptr;
    e->info.status = Status{};
    // Once the handler returns, the service is stopped and the handler's code becomes exit_code.
    // The call itself reports no error either way.
    e->info.exit_code = res.errno_;
  }
  return {};
}

// Only services with a queue, that is served by a handler, are affected. Their status becomes
// stopped without being appended to reported.
void FakeServiceHost::ReportFatalStop(uint32_t code) {
  std::lock_guard lock(mu_);
  for (auto& [name, e] : services_) {
    if (!e.queue) continue;
    e.info.status = Status{State::kStopped};
    e.info.fatal_code = code;
  }
}

// console_ holds one runner at a time, and a new call overwrites it. The status and the reported
// history start empty for each run. A nonzero handler code becomes the returned error.
errs::Error FakeServiceHost::RunConsole(const std::string& name,
                                        Handler& handler) {
  RequestQueue queue;
  {
    std::lock_guard lock(mu_);
    console_ = &queue;
    console_status_ = Status{};
    console_reported_.clear();
  }
  auto remember = [this](const Status& s) {
    std::lock_guard lock(mu_);
    console_status_ = s;
    console_reported_.push_back(s);
  };
  Handler::Result res = handler.Execute({name}, &queue, remember);
  {
    std::lock_guard lock(mu_);
    console_ = nullptr;
  }
  if (res.errno_ != 0) return ExitCodeError(res.errno_);
  return {};
}

}  // namespace platform
