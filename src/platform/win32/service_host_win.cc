// Windows backend of the service host. Errors of the system carry the
// system's own text for the error code.
//
// The manager calls the service's main function and control handler on
// threads of its own, without a way to pass the host along but a context
// pointer; the dispatcher's state therefore lives in one object per process
// that outlives the dispatcher (the manager may still call the control
// handler while the dispatcher returns). The console's control handler is
// process-wide too, and reaches the running console runner through a
// pointer guarded by a mutex.
#include "platform/win32/service_host_win.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>  // CommandLineToArgvW; needs windows.h first
// clang-format on
// Names of the interface that windows.h makes macros (for its A and W
// variants).
#undef CreateService
#undef OpenEventLog
#undef OpenService

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/win32/access.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Widen;

// Access denied keeps its kind, so that the command line can say to run
// elevated.
errs::Error errorOf(DWORD code) {
  return errs::Error(code == ERROR_ACCESS_DENIED ? errs::Kind::kAccessDenied
                                                 : errs::Kind::kOther,
                     ErrorText(code));
}

errs::Error lastError() { return errorOf(::GetLastError()); }

Status statusFrom(const SERVICE_STATUS& st) {
  return Status{static_cast<State>(st.dwCurrentState), st.dwControlsAccepted,
                st.dwCheckPoint, st.dwWaitHint};
}

class WinService : public Service {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}
  ~WinService() override { ::CloseServiceHandle(h_); }

  errs::Error Start() override {
    if (!::StartServiceW(h_, 0, nullptr)) return lastError();
    return {};
  }

  std::pair<Status, errs::Error> Control(uint32_t c) override {
    SERVICE_STATUS st{};
    if (!::ControlService(h_, c, &st)) return {Status{}, lastError()};
    return {statusFrom(st), {}};
  }

  std::pair<Status, errs::Error> Query() override {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(h_, &st)) return {Status{}, lastError()};
    return {statusFrom(st), {}};
  }

  errs::Error Delete() override {
    if (!::DeleteService(h_)) return lastError();
    return {};
  }

 private:
  SC_HANDLE h_;
};

// The manager's rights for the Access bits.
DWORD serviceRights(uint32_t access) {
  DWORD rights = 0;
  if (access & kAccessQuery) rights |= SERVICE_QUERY_STATUS;
  if (access & kAccessStart) rights |= SERVICE_START;
  if (access & kAccessControl) {
    rights |= SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
              SERVICE_USER_DEFINED_CONTROL;
  }
  if (access & kAccessDelete) rights |= DELETE;
  return rights;
}

class WinManager : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}
  ~WinManager() override { ::CloseServiceHandle(h_); }

  std::pair<std::unique_ptr<Service>, errs::Error> OpenService(
      const std::string& name, uint32_t access = kAccessAll) override {
    SC_HANDLE s =
        ::OpenServiceW(h_, Widen(name).c_str(), serviceRights(access));
    if (s == nullptr) return {nullptr, lastError()};
    return {std::make_unique<WinService>(s), errs::Error()};
  }

  std::pair<std::unique_ptr<Service>, errs::Error> CreateService(
      const std::string& name, const std::string& exe_path,
      const ServiceConfig& config) override {
    auto [cmdline, err] = ServiceCommandLine(exe_path, config.arguments);
    if (!err) err = reachableAtBoot(exe_path, config);
    if (err) return {nullptr, err};
    // Only creating asks the manager for the right to create.
    SC_HANDLE creator =
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (creator == nullptr) return {nullptr, lastError()};
    // No load-order group, tag, dependencies or password; no account name
    // is the local system account. A virtual account has no password.
    const std::wstring account = Widen(ServiceAccountName(name));
    SC_HANDLE s = ::CreateServiceW(
        creator, Widen(name).c_str(), Widen(config.display_name).c_str(),
        serviceRights(kAccessAll) | SERVICE_CHANGE_CONFIG,
        SERVICE_WIN32_OWN_PROCESS, startType(config), SERVICE_ERROR_NORMAL,
        Widen(cmdline).c_str(), nullptr, nullptr, nullptr,
        config.account == Account::kOwn ? account.c_str() : nullptr, nullptr);
    errs::Error create_err = s == nullptr ? lastError() : errs::Error();
    ::CloseServiceHandle(creator);
    if (create_err) return {nullptr, create_err};
    errs::Error config_err = configure(s, config);
    if (!config_err && config.account == Account::kOwn) {
      config_err = grantDataDir(name, exe_path, config);
    }
    if (config_err) {
      ::DeleteService(s);
      ::CloseServiceHandle(s);
      return {nullptr, config_err};
    }
    return {std::make_unique<WinService>(s), errs::Error()};
  }

  std::pair<std::unique_ptr<Service>, errs::Error> UpdateService(
      const std::string& name, const std::string& exe_path,
      const ServiceConfig& config) override {
    auto [cmdline, err] = ServiceCommandLine(exe_path, config.arguments);
    if (!err) err = reachableAtBoot(exe_path, config);
    if (err) return {nullptr, err};
    SC_HANDLE s =
        ::OpenServiceW(h_, Widen(name).c_str(),
                       serviceRights(kAccessAll) | SERVICE_CHANGE_CONFIG |
                           SERVICE_QUERY_CONFIG);
    if (s == nullptr) return {nullptr, lastError()};
    auto [program, query_err] = programOf(s);
    errs::Error update_err = query_err;
    if (!update_err && !samePath(program, exe_path)) {
      update_err =
          errs::Error("service " + name +
                      " already exists for another program: " + program);
    }
    // The account by name: no name would keep the one registered.
    const std::wstring account =
        Widen(config.account == Account::kOwn ? ServiceAccountName(name)
                                              : std::string("LocalSystem"));
    if (!update_err &&
        !::ChangeServiceConfigW(s, SERVICE_WIN32_OWN_PROCESS, startType(config),
                                SERVICE_ERROR_NORMAL, Widen(cmdline).c_str(),
                                nullptr, nullptr, nullptr, account.c_str(),
                                nullptr, Widen(config.display_name).c_str())) {
      update_err = lastError();
    }
    if (!update_err) update_err = configure(s, config);
    if (!update_err && config.account == Account::kOwn) {
      update_err = grantDataDir(name, exe_path, config);
    }
    if (update_err) {
      ::CloseServiceHandle(s);
      return {nullptr, update_err};
    }
    return {std::make_unique<WinService>(s), errs::Error()};
  }

 private:
  // The program and the data folder must be there when the manager starts
  // the service at boot: a drive mapped to a share, or one made with subst,
  // belongs to the session that made it, and the manager would fail with
  // "path not found" at every start.
  static errs::Error reachableAtBoot(const std::string& exe_path,
                                     const ServiceConfig& config) {
    for (const std::string& path : {exe_path, config.data_dir}) {
      if (path.size() < 2 || path[1] != ':') continue;
      const std::wstring drive = Widen(path.substr(0, 2));
      const std::string shown = path.substr(0, 2);
      if (::GetDriveTypeW((drive + L"\\").c_str()) == DRIVE_REMOTE) {
        return errs::Error(shown +
                           " is a network drive of this session: install "
                           "from the share's own path (\\\\server\\share\\...) "
                           "or from a local disk");
      }
      // subst names the folder as \??\C:\folder.
      wchar_t target[1024];
      if (::QueryDosDeviceW(drive.c_str(), target, 1024) != 0 &&
          std::wstring_view(target).starts_with(L"\\??\\") &&
          std::wstring_view(target).size() >= 6 && target[5] == L':') {
        return errs::Error(shown + " is a drive made with subst (" +
                           Narrow(target + 4) +
                           "): install from that folder's own path");
      }
    }
    return {};
  }

  // Automatic start only once the service has what it needs to work.
  static DWORD startType(const ServiceConfig& config) {
    const bool ready = config.needs_file.empty() ||
                       ::GetFileAttributesW(Widen(config.needs_file).c_str()) !=
                           INVALID_FILE_ATTRIBUTES;
    return config.auto_start && ready ? SERVICE_AUTO_START
                                      : SERVICE_DEMAND_START;
  }

  // The program a registered service runs: its command line's first word.
  static std::pair<std::string, errs::Error> programOf(SC_HANDLE s) {
    DWORD needed = 0;
    ::QueryServiceConfigW(s, nullptr, 0, &needed);
    if (needed == 0) return {"", lastError()};
    std::vector<unsigned char> buf(needed);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(s, qc, needed, &needed))
      return {"", lastError()};
    std::wstring line = qc->lpBinaryPathName ? qc->lpBinaryPathName : L"";
    if (!line.empty() && line[0] == L'"') {
      line = line.substr(1, line.find(L'"', 1) - 1);
    } else {
      line = line.substr(0, line.find(L' '));
    }
    return {Narrow(line), {}};
  }

  // Paths compare as the file system does: without regard to case.
  static bool samePath(const std::string& a, const std::string& b) {
    return ::CompareStringOrdinal(Widen(a).c_str(), -1, Widen(b).c_str(), -1,
                                  TRUE) == CSTR_EQUAL;
  }

  // The virtual account may read, write and remove what the data directory
  // holds. A manager that knows no virtual accounts (Wine) runs the service
  // as its one user, which needs no grant.
  static errs::Error grantDataDir(const std::string& name,
                                  const std::string& exe_path,
                                  const ServiceConfig& config) {
    const std::filesystem::path dir =
        config.data_dir.empty()
            ? std::filesystem::path(Widen(exe_path)).parent_path() / L"mllp"
            : std::filesystem::path(Widen(config.data_dir));
    // A directory made later is made by the service, for itself.
    if (::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return {};
    }
    const std::string account = ServiceAccountName(name);
    auto [sid, code] = win32::AccountSid(account);
    if (code == ERROR_NONE_MAPPED) return {};
    if (code != ERROR_SUCCESS) {
      return errs::Error("account " + account + ": " + ErrorText(code));
    }
    return win32::GrantDirectory(dir, sid, account);
  }

  // The description, the recovery actions, and for a virtual account its
  // service SID and privileges.
  static errs::Error configure(SC_HANDLE s, const ServiceConfig& config) {
    if (config.account == Account::kOwn) {
      if (errs::Error err = configureAccount(s)) return err;
    }
    if (!config.description.empty()) {
      std::wstring text = Widen(config.description);
      SERVICE_DESCRIPTIONW desc{text.data()};
      if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &desc)) {
        return lastError();
      }
    }
    if (errs::Error err = configureShutdown(s, config)) return err;
    if (config.restart_after.empty()) return {};
    std::vector<SC_ACTION> actions;
    for (auto delay : config.restart_after) {
      actions.push_back(
          SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(config.reset_failures_after.count());
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return lastError();
    }
    // A stop reported with an exit code other than 0 is a failure too. A
    // manager that does not know the setting (Wine) still restarts a
    // service whose process ends.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                 &flag) &&
        ::GetLastError() != ERROR_INVALID_LEVEL) {
      return lastError();
    }
    return {};
  }

  // The time the service is given to stop before a shutdown, and a start
  // after the system's other automatic services, so that the addresses it
  // listens on are there. A manager that keeps neither (Wine) refuses the
  // levels.
  static errs::Error configureShutdown(SC_HANDLE s,
                                       const ServiceConfig& config) {
    if (config.preshutdown_timeout.count() > 0) {
      SERVICE_PRESHUTDOWN_INFO info{
          static_cast<DWORD>(config.preshutdown_timeout.count())};
      if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info) &&
          !unknownLevel(::GetLastError())) {
        return lastError();
      }
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{startType(config) ==
                                            SERVICE_AUTO_START};
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                 &delayed) &&
        !unknownLevel(::GetLastError())) {
      return lastError();
    }
    return {};
  }

  // The service SID unrestricted: it stands in the process's token like a
  // group, so that access lists can name it. Of all privileges only the one
  // every process is given (to pass through directories it may not list).
  // A manager that keeps neither (Wine) refuses the levels; the account
  // alone then stands.
  static errs::Error configureAccount(SC_HANDLE s) {
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_SERVICE_SID_INFO, &sid) &&
        !unknownLevel(::GetLastError())) {
      return lastError();
    }
    std::wstring privileges(kServicePrivileges,
                            sizeof kServicePrivileges / sizeof(wchar_t));
    SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO,
                                 &required) &&
        !unknownLevel(::GetLastError())) {
      return lastError();
    }
    return {};
  }

  static bool unknownLevel(DWORD e) { return e == ERROR_INVALID_LEVEL; }

  SC_HANDLE h_;
};

class WinEventLog : public EventLog {
 public:
  explicit WinEventLog(HANDLE h) : h_(h) {}
  ~WinEventLog() override { ::DeregisterEventSource(h_); }

  errs::Error Info(uint32_t eid, const std::string& msg) override {
    return report(EVENTLOG_INFORMATION_TYPE, eid, msg);
  }
  errs::Error Error(uint32_t eid, const std::string& msg) override {
    return report(EVENTLOG_ERROR_TYPE, eid, msg);
  }

 private:
  // The source's message file shows the text as the event's one insert.
  errs::Error report(WORD type, uint32_t eid, const std::string& msg) {
    std::wstring text = Widen(msg);
    const wchar_t* strings[1] = {text.c_str()};
    if (!::ReportEventW(h_, type, 0, eid, nullptr, 1, 0, strings, nullptr)) {
      return lastError();
    }
    return {};
  }

  HANDLE h_;
};

// --- the dispatcher ----------------------------------------------------------

struct Dispatch {
  std::wstring name;
  Handler* handler = nullptr;
  RequestQueue queue;

  std::mutex mu;
  std::condition_variable cv;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  Status last{State::kStartPending};  // what the manager saw last
  bool started = false;               // the manager called serviceMain
  bool done = false;                  // serviceMain has returned
  errs::Error err;                    // serviceMain could not register
};

std::mutex g_dispatch_mu;
Dispatch* g_dispatch = nullptr;  // set once; never freed

void setStatus(SERVICE_STATUS_HANDLE h, const Status& s, DWORD win32_exit,
               DWORD specific_exit) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = win32_exit;
  st.dwServiceSpecificExitCode = specific_exit;
  st.dwCheckPoint = s.check_point;
  st.dwWaitHint = s.wait_hint;
  ::SetServiceStatus(h, &st);
}

// Every control becomes a request for the handler, which decides; the
// manager itself refuses the controls the service does not accept.
DWORD WINAPI controlHandler(DWORD control, DWORD event_type, LPVOID,
                            LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  Status current;
  {
    std::lock_guard lock(d->mu);
    current = d->last;
  }
  d->queue.Put(ChangeRequest{control, event_type, 0, current});
  return NO_ERROR;
}

void finish(Dispatch* d) {
  std::lock_guard lock(d->mu);
  d->done = true;
  d->cv.notify_all();
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch* d;
  {
    std::lock_guard lock(g_dispatch_mu);
    d = g_dispatch;
  }
  {
    std::lock_guard lock(d->mu);
    d->started = true;
  }
  SERVICE_STATUS_HANDLE h =
      ::RegisterServiceCtrlHandlerExW(d->name.c_str(), controlHandler, d);
  if (h == nullptr) {
    {
      std::lock_guard lock(d->mu);
      d->err = lastError();
    }
    finish(d);
    return;
  }
  {
    std::lock_guard lock(d->mu);
    d->status_handle = h;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; i++) args.push_back(Narrow(argv[i]));
  // Stopped is reported once, when the handler has returned, so that it
  // carries the exit code.
  Handler::Result res =
      d->handler->Execute(args, &d->queue, [d, h](const Status& s) {
        {
          std::lock_guard lock(d->mu);
          d->last = s;
        }
        if (s.state != State::kStopped) setStatus(h, s, NO_ERROR, 0);
      });
  Status stopped{State::kStopped};
  if (res.ssec) {
    setStatus(h, stopped, ERROR_SERVICE_SPECIFIC_ERROR, res.errno_);
  } else {
    setStatus(h, stopped, res.errno_, 0);
  }
  finish(d);
}

// --- the console runner ------------------------------------------------------

struct Console {
  RequestQueue queue;
  std::mutex mu;
  Status last;
};

std::mutex g_console_mu;
Console* g_console = nullptr;  // the running console runner, if any

// Runs on a thread the system starts for each console event.
BOOL WINAPI consoleHandler(DWORD event) {
  {
    std::lock_guard lock(g_console_mu);
    if (g_console == nullptr) return FALSE;  // the system's default
    Status last;
    {
      std::lock_guard status_lock(g_console->mu);
      last = g_console->last;
    }
    g_console->queue.Put(ChangeRequest{kStop, 0, 0, last});
  }
  // The system ends the process as soon as this returns from a close,
  // log-off or shut-down event; waiting here gives the program the time
  // the system allows to stop and write its log out.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

// A path from a drive's root (C:\...) or on a share (\\server\share\...);
// not one relative to a drive's current directory (C:kv.exe) or to the
// current drive (\kv\kv.exe).
bool isAbsolute(const std::string& p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  bool letter = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0]));
  if (letter && p[1] == ':' && sep(p[2])) return true;
  return p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
}

}  // namespace

std::pair<std::string, errs::Error> ServiceCommandLine(
    const std::string& exe_path, const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& arg : arguments) {
    // The rules CommandLineToArgvW reads by: backslashes are literal
    // unless a quote follows them, so those before a quote (or the closing
    // one) are doubled.
    line += " \"";
    size_t slashes = 0;
    for (char c : arg) {
      if (static_cast<unsigned char>(c) < 0x20) {
        return {"", errs::Error("argument unusable in a command line: " + arg)};
      }
      if (c == '\\') {
        ++slashes;
      } else {
        if (c == '"') line.append(slashes + 1, '\\');
        slashes = 0;
      }
      line += c;
    }
    line.append(slashes, '\\');
    line += '"';
  }
  for (unsigned char c : exe_path) {
    if (c < 0x20 || c == '"') {
      return {"", errs::Error("program path unusable in a command line: " +
                              exe_path)};
    }
  }
  if (!isAbsolute(exe_path)) {
    return {"", errs::Error("program path must be absolute: " + exe_path)};
  }
  return {"\"" + exe_path + "\"" + line, {}};
}

std::string ServiceAccountName(const std::string& name) {
  return "NT SERVICE\\" + name;
}

std::string EventSourceKey(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

std::pair<std::unique_ptr<ServiceManager>, errs::Error>
WinServiceHost::Connect() {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (h == nullptr) return {nullptr, lastError()};
  return {std::make_unique<WinManager>(h), errs::Error()};
}

errs::Error WinServiceHost::InstallEventSource(const std::string& name,
                                               const std::string& message_file,
                                               bool expandable,
                                               uint32_t event_types) {
  // A backslash would make a key below another source's.
  if (name.empty() || name.find('\\') != std::string::npos) {
    return errs::Error("invalid event source name " + name);
  }
  const std::string key = EventSourceKey(name);
  HKEY k = nullptr;
  DWORD disposition = 0;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(key).c_str(), 0,
                                 nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &k, &disposition);
  // A source left by an earlier install is written over.
  if (rc != ERROR_SUCCESS) return errorOf(rc);
  std::wstring file = Widen(message_file);
  DWORD types = event_types;
  rc = ::RegSetValueExW(
      k, L"EventMessageFile", 0, expandable ? REG_EXPAND_SZ : REG_SZ,
      reinterpret_cast<const BYTE*>(file.c_str()),
      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(k);
  if (rc != ERROR_SUCCESS) {
    // Half a registration would make the next install fail.
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, Widen(key).c_str());
    return errorOf(rc);
  }
  return {};
}

errs::Error WinServiceHost::RemoveEventSource(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos) {
    return errs::Error("invalid event source name " + name);
  }
  LSTATUS rc =
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, Widen(EventSourceKey(name)).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return errorOf(rc);
  return {};
}

std::pair<std::unique_ptr<EventLog>, errs::Error> WinServiceHost::OpenEventLog(
    const std::string& source) {
  HANDLE h = ::RegisterEventSourceW(nullptr, Widen(source).c_str());
  if (h == nullptr) return {nullptr, lastError()};
  return {std::make_unique<WinEventLog>(h), errs::Error()};
}

errs::Error WinServiceHost::RunService(const std::string& name,
                                       Handler& handler) {
  Dispatch* d;
  {
    std::lock_guard lock(g_dispatch_mu);
    if (g_dispatch != nullptr) {
      return errs::Error("a service already runs in this process");
    }
    d = g_dispatch = new Dispatch;
  }
  d->name = Widen(name);
  d->handler = &handler;
  SERVICE_TABLE_ENTRYW table[2] = {{d->name.data(), serviceMain},
                                   {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD code = ::GetLastError();
    // The process was started otherwise than by the manager.
    errs::Error err(code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                        ? errs::Kind::kNotAService
                        : errs::Kind::kOther,
                    ErrorText(code));
    std::lock_guard lock(g_dispatch_mu);
    if (!d->started) {  // nothing else knows d: try again another time
      g_dispatch = nullptr;
      delete d;
    }
    return err;
  }
  std::unique_lock lock(d->mu);
  d->cv.wait(lock, [d] { return !d->started || d->done; });
  return d->err;
}

void WinServiceHost::ReportFatalStop(uint32_t code) {
  Dispatch* d;
  {
    std::lock_guard lock(g_dispatch_mu);
    d = g_dispatch;
  }
  if (d == nullptr) return;
  std::lock_guard lock(d->mu);
  if (d->status_handle == nullptr || d->done) return;
  setStatus(d->status_handle, Status{State::kStopped},
            ERROR_SERVICE_SPECIFIC_ERROR, code);
}

errs::Error WinServiceHost::RunConsole(const std::string& name,
                                       Handler& handler) {
  Console c;
  {
    std::lock_guard lock(g_console_mu);
    if (g_console != nullptr) {
      return errs::Error("a console runner already runs in this process");
    }
    g_console = &c;
  }
  // A process started to ignore Ctrl+C (as a new process group is) takes it
  // again.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  errs::Error err;
  if (!::SetConsoleCtrlHandler(consoleHandler, TRUE)) err = lastError();
  Handler::Result res{};
  if (!err) {
    res = handler.Execute({name}, &c.queue, [&c](const Status& s) {
      std::lock_guard lock(c.mu);
      c.last = s;
    });
    ::SetConsoleCtrlHandler(consoleHandler, FALSE);
  }
  {
    std::lock_guard lock(g_console_mu);
    g_console = nullptr;
  }
  if (err) return err;
  if (res.errno_ != 0) return ExitCodeError(res.errno_);
  return {};
}

std::unique_ptr<ServiceHost> NewDefaultServiceHost() {
  return std::make_unique<WinServiceHost>();
}

// A write to a closed pipe or socket is only an error on Windows.
void IgnoreBrokenPipes() {}

namespace {
UINT g_console_cp = 0;  // the console's code page before; 0: none
}  // namespace

// Output to a pipe or file is bytes either way; a console window would show
// UTF-8 through the ANSI code page.
void UseUtf8Console() {
  g_console_cp = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(CP_UTF8);
}

// The code page belongs to the console, not the process: left in UTF-8, it
// would be every later program's in that window.
void RestoreConsole() {
  if (g_console_cp != 0) ::SetConsoleOutputCP(g_console_cp);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; i++) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace platform
