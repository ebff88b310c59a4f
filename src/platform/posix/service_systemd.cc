// systemd backend of the service host. Every systemctl call is an argument
// list (no shell), and the unit file quotes the program path by systemd's
// own rules, so no path or name can add words or settings to what runs.
#include "platform/posix/service_systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/posix/service_run_command.h"
#include "platform/posix/service_signals.h"
#include "platform/posix/service_syslog.h"

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool hasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Characters systemd allows in a unit name.
bool validUnitName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
              c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// One word of a command line in a unit file: quoted, with the backslash
// and quote escaped, and specifiers (%) and variables ($) doubled so that
// systemd takes them literally.
std::string quoteWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// One path of a path-list setting (ReadWritePaths=): quoted, backslash and
// quote escaped, specifiers doubled; variables are not expanded there.
std::string quotePath(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

// ProtectHome=yes hides these trees; a program installed in one of them
// could not even be started.
bool inHomeTree(std::string_view path) {
  for (std::string_view top : {"/home/", "/root/", "/run/user/"}) {
    if (path.starts_with(top)) return true;
  }
  return false;
}

// What the gateway never needs: no capabilities, devices, kernel settings,
// namespaces or privileged system calls; only IP and local sockets (the
// ports, the document server, metrics, syslog).
constexpr char kSandbox[] =
    "CapabilityBoundingSet=\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "PrivateUsers=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "KeyringMode=private\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n";

// A value where specifiers are expanded but nothing else is.
std::string escapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool executableOnPath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) {
    return access(prog.c_str(), X_OK) == 0;
  }
  std::string path = env("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs systemctl with args; its complaint becomes the error.
std::pair<std::string, errs::Error> systemctl(const SystemdOptions& opts,
                                              std::vector<std::string> args) {
  args.insert(args.begin(), opts.systemctl);
  auto [res, err] = RunCommand(args);
  if (err) return {"", err};
  if (res.exit_status != 0) {
    // One log line: systemctl may complain over several.
    std::string why;
    std::istringstream lines(res.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      if (!why.empty()) why += "; ";
      why += line;
    }
    if (why.empty()) why = "exit status " + std::to_string(res.exit_status);
    return {"", errs::Error("systemctl " + args[1] + ": " + why)};
  }
  return {res.out, {}};
}

class SystemdService : public Service {
 public:
  // fragment: the unit's file, wherever systemd found it.
  SystemdService(const SystemdOptions& opts, std::string name,
                 std::filesystem::path fragment)
      : opts_(opts),
        name_(std::move(name)),
        unit_(name_ + ".service"),
        fragment_(std::move(fragment)) {}

  errs::Error Start() override {
    return systemctl(opts_, {"start", "--no-block", unit_}).second;
  }

  std::pair<Status, errs::Error> Control(uint32_t c) override {
    auto [now, err] = Query();
    if (err) return {Status{}, err};
    if (now.state == State::kStopped) {
      return {Status{}, errs::Error("unit " + unit_ + " is not active")};
    }
    if (c == kInterrogate) return {now, {}};
    if (c != kStop) {
      return {Status{}, errs::Error("the requested control is not valid for "
                                    "this service")};
    }
    if (auto err = systemctl(opts_, {"stop", "--no-block", unit_}).second) {
      return {Status{}, err};
    }
    return Query();
  }

  std::pair<Status, errs::Error> Query() override {
    auto [out, err] =
        systemctl(opts_, {"show", "--property=ActiveState", "--value", unit_});
    if (err) return {Status{}, err};
    return {StatusFromActiveState(trim(out)), {}};
  }

  // Only the unit install wrote is deleted; a package's unit (in the
  // vendor directory) is the package manager's to remove, so it is only
  // disabled.
  errs::Error Delete() override {
    if (auto err = systemctl(opts_, {"disable", unit_}).second) return err;
    if (fragment_.parent_path() != opts_.unit_dir) return {};
    std::error_code ec;
    std::filesystem::remove(fragment_, ec);
    if (ec) return errs::Error("remove unit file: " + ec.message());
    return systemctl(opts_, {"daemon-reload"}).second;
  }

 private:
  SystemdOptions opts_;
  std::string name_;
  std::string unit_;
  std::filesystem::path fragment_;
};

// The value of key in the "key=value" lines of show's output.
std::string showValue(const std::string& out, std::string_view key) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > key.size() && line.starts_with(key) &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(const SystemdOptions& opts) : opts_(opts) {}

  // systemctl checks rights when a unit is acted on, not when it is named.
  // systemd says where the unit is: installed here (/etc/systemd/system) or
  // by a package (/lib/systemd/system), or wherever else it looks.
  std::pair<std::unique_ptr<Service>, errs::Error> OpenService(
      const std::string& name, uint32_t = kAccessAll) override {
    if (!validUnitName(name)) {
      return {nullptr, errs::Error("invalid service name " + name)};
    }
    const std::string unit = name + ".service";
    auto [out, err] =
        systemctl(opts_, {"show", "--property=LoadState,FragmentPath", unit});
    if (err) return {nullptr, err};
    const std::string load = showValue(out, "LoadState");
    const std::string fragment = showValue(out, "FragmentPath");
    if (load == "not-found" || fragment.empty()) {
      return {nullptr,
              errs::Error("unit " + unit +
                          " not found (systemd: LoadState=" + load + ")")};
    }
    return {std::make_unique<SystemdService>(opts_, name, fragment),
            errs::Error()};
  }

  std::pair<std::unique_ptr<Service>, errs::Error> CreateService(
      const std::string& name, const std::string& exe_path,
      const ServiceConfig& config) override {
    if (!validUnitName(name)) {
      return {nullptr, errs::Error("invalid service name " + name)};
    }
    auto [text, err] = UnitFile(exe_path, config);
    if (err) return {nullptr, err};
    if (auto err = writeNew(unitPath(name), text)) return {nullptr, err};
    errs::Error failed = systemctl(opts_, {"daemon-reload"}).second;
    if (!failed && config.auto_start) {
      failed = systemctl(opts_, {"enable", name + ".service"}).second;
    }
    if (failed) {
      std::error_code ec;
      std::filesystem::remove(unitPath(name), ec);
      systemctl(opts_, {"daemon-reload"});
      return {nullptr, failed};
    }
    return {std::make_unique<SystemdService>(opts_, name, unitPath(name)),
            errs::Error()};
  }

 private:
  std::filesystem::path unitPath(const std::string& name) const {
    return opts_.unit_dir / (name + ".service");
  }

  // Creates path with text; an existing file is an error, not replaced.
  static errs::Error writeNew(const std::filesystem::path& path,
                              const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      return errs::Error("create " + path.string() + ": " +
                         std::strerror(errno));
    }
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      done += static_cast<size_t>(n);
    }
    bool ok = done == text.size() && fsync(fd) == 0;
    int e = errno;
    close(fd);
    if (!ok) {
      unlink(path.c_str());
      return errs::Error("write " + path.string() + ": " + std::strerror(e));
    }
    return {};
  }

  SystemdOptions opts_;
};

// Runs handler with signals as stop requests, telling systemd about
// readiness and stopping when notify is set.
Handler::Result runHandler(const std::string& name, Handler& handler,
                           std::vector<int> signals, bool notify) {
  RequestQueue queue;
  std::mutex mu;
  Status last;
  auto report = [&](const Status& s) {
    {
      std::lock_guard lock(mu);
      last = s;
    }
    if (!notify) return;
    if (s.state == State::kRunning) SdNotify("READY=1");
    if (s.state == State::kStopPending) SdNotify("STOPPING=1");
  };
  SignalWatcher watcher(std::move(signals), [&](int) {
    std::lock_guard lock(mu);
    queue.Put(ChangeRequest{kStop, 0, 0, last});
  });
  return handler.Execute({name}, &queue, report);
}

}  // namespace

SystemdServiceHost::SystemdServiceHost(SystemdOptions opts)
    : opts_(std::move(opts)) {}

bool StartedBySystemd(std::string_view exec_pid, std::string_view invocation_id,
                      pid_t pid, pid_t ppid) {
  if (!exec_pid.empty()) return exec_pid == std::to_string(pid);
  return !invocation_id.empty() && ppid == 1;
}

std::pair<std::string, errs::Error> UnitFile(const std::string& exe_path,
                                             const ServiceConfig& config) {
  if (exe_path.empty() || exe_path[0] != '/') {
    return {"", errs::Error("program path must be absolute: " + exe_path)};
  }
  if (hasControlChar(exe_path) || hasControlChar(config.display_name) ||
      hasControlChar(config.data_dir)) {
    return {"", errs::Error("control characters in program path or name")};
  }
  for (const std::string& arg : config.arguments) {
    if (hasControlChar(arg)) {
      return {"", errs::Error("control characters in an argument")};
    }
  }
  if (!config.data_dir.empty() && config.data_dir[0] != '/') {
    return {"",
            errs::Error("data directory must be absolute: " + config.data_dir)};
  }
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + escapeSpecifiers(config.display_name) + "\n";
  // Started at boot once the network is up, so that a listenAddress is
  // the machine's by then (the listener also waits a while for it).
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + quoteWord(exe_path);
  for (const std::string& arg : config.arguments) text += " " + quoteWord(arg);
  text += "\n";
  // Fatal errors end the process with a non-zero status; intake resumes
  // by itself, slowly enough never to hit systemd's start limit.
  text += "Restart=on-failure\n";
  text += "RestartSec=5s\n";
  // A descriptor per connection until the pool pushes it out at its next
  // quiet second, per TLS handshake (256 at most) and per spool file being
  // written: room for bursts of thousands of clients, where the default
  // 1024 would have accept fail while the spool needs its files.
  text += "LimitNOFILE=65536\n";
  // What the gateway makes is its own and, at most, its group's.
  text += "UMask=0027\n";
  text += "NoNewPrivileges=yes\n";
  text += "PrivateTmp=yes\n";
  // The whole system read-only but the data directory (below).
  text += "ProtectSystem=strict\n";
  // The data directory (settings, spool, logs) lives beside the program
  // unless the operator chose one; either may be in a tree the settings
  // here make read-only (/usr, /etc, a home directory). "-": no error when
  // it is missing at start; the program then reports it.
  std::filesystem::path data =
      config.data_dir.empty()
          ? std::filesystem::path(exe_path).parent_path() / "mllp"
          : std::filesystem::path(config.data_dir);
  data = data.lexically_normal();
  const bool home = inHomeTree(exe_path) || inHomeTree(data.string());
  text += std::string("ProtectHome=") + (home ? "read-only" : "yes") + "\n";
  text += "ReadWritePaths=" + quotePath("-" + data.string()) + "\n";
  text += kSandbox;
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return {text, {}};
}

errs::Error SdNotify(const std::string& state) {
  std::string path = env("NOTIFY_SOCKET");
  if (path.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') ||
      path.size() >= sizeof(addr.sun_path)) {
    return errs::Error("unusable NOTIFY_SOCKET " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errs::Error(std::string("socket: ") + std::strerror(errno));
  ssize_t n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&addr), len);
  int e = errno;
  close(fd);
  if (n < 0) return errs::Error(std::string("notify: ") + std::strerror(e));
  return {};
}

Status StatusFromActiveState(std::string_view s) {
  const uint32_t accepts = kAcceptStop | kAcceptShutdown;
  if (s == "active" || s == "reloading")
    return Status{State::kRunning, accepts};
  if (s == "activating") return Status{State::kStartPending};
  if (s == "deactivating") return Status{State::kStopPending};
  return Status{State::kStopped};  // inactive, failed, or unknown
}

std::pair<bool, errs::Error> SystemdServiceHost::IsAnInteractiveSession() {
  return {!StartedBySystemd(env("SYSTEMD_EXEC_PID"), env("INVOCATION_ID"),
                            getpid(), getppid()),
          {}};
}

std::pair<std::unique_ptr<ServiceManager>, errs::Error>
SystemdServiceHost::Connect() {
  if (!executableOnPath(opts_.systemctl)) {
    return {nullptr, errs::Error("no service manager: " + opts_.systemctl +
                                 " not found")};
  }
  return {std::make_unique<SystemdManager>(opts_), errs::Error()};
}

errs::Error SystemdServiceHost::InstallEventSource(const std::string&,
                                                   const std::string&, bool,
                                                   uint32_t) {
  return {};
}

errs::Error SystemdServiceHost::RemoveEventSource(const std::string&) {
  return {};
}

std::pair<std::unique_ptr<EventLog>, errs::Error>
SystemdServiceHost::OpenEventLog(const std::string& source) {
  return {std::make_unique<SyslogEventLog>(source), errs::Error()};
}

errs::Error SystemdServiceHost::RunService(const std::string& name,
                                           Handler& handler) {
  if (IsAnInteractiveSession().first) {
    return errs::Error(errs::Kind::kNotAService,
                       "the process was not started by systemd as a service");
  }
  runHandler(name, handler, {SIGTERM, SIGINT}, true);
  return {};
}

errs::Error SystemdServiceHost::RunConsole(const std::string& name,
                                           Handler& handler) {
  Handler::Result res =
      runHandler(name, handler, {SIGINT, SIGTERM, SIGHUP}, false);
  if (res.errno_ != 0) return ExitCodeError(res.errno_);
  return {};
}

std::unique_ptr<ServiceHost> NewDefaultServiceHost() {
  return std::make_unique<SystemdServiceHost>();
}

}  // namespace platform
