// The Windows service host against the system's own service manager,
// registry and console: a real service (service_win_helper.exe beside this
// test) installed, started, controlled, stopped and deleted; event-log
// sources in the registry; the dispatcher outside the manager; the console
// runner under a real Ctrl+C. What the manager recorded is read back
// through the system's own calls, not through the host.
#include <gtest/gtest.h>
#include <windows.h>
// Needs windows.h first.
#include <sddl.h>
#include <shellapi.h>
#undef CreateService
#undef OpenEventLog
#undef OpenService

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/win32/access.h"
#include "platform/win32/service_host_win.h"
#include "platform/win32/text.h"
#include "test_util/temp_dir.h"

namespace platform {
namespace {

constexpr char kName[] = "kv_service_win_test";

std::string helperPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::filesystem::path self(std::wstring(buf, n));
  return win32::Narrow(
      (self.parent_path() / L"service_win_helper.exe").native());
}

// Queries s until done says yes or 10 seconds have passed.
Status waitFor(Service& s, const std::function<bool(const Status&)>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto [st, err] = s.Query();
    EXPECT_FALSE(err) << err.text();
    if (err || done(st) || std::chrono::steady_clock::now() > deadline) {
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool isStopped(const Status& s) { return s.state == State::kStopped; }

// Raw calls on the manager, to read back what the host registered.
class RawService {
 public:
  explicit RawService(const std::string& name) {
    scm_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm_) {
      h_ = ::OpenServiceW(scm_, win32::Widen(name).c_str(),
                          SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    }
  }
  ~RawService() {
    if (h_) ::CloseServiceHandle(h_);
    if (scm_) ::CloseServiceHandle(scm_);
  }
  bool ok() const { return h_ != nullptr; }

  // Calls f with the registration.
  void Config(const std::function<void(const QUERY_SERVICE_CONFIGW&)>& f) {
    DWORD needed = 0;
    ::QueryServiceConfigW(h_, nullptr, 0, &needed);
    std::vector<char> buf(needed);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(::QueryServiceConfigW(h_, cfg, needed, &needed));
    f(*cfg);
  }

  SERVICE_STATUS Status() {
    SERVICE_STATUS st{};
    EXPECT_TRUE(::QueryServiceStatus(h_, &st));
    return st;
  }

 private:
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE h_ = nullptr;
};

// Each test has a service and an event source of its own, so that tests can
// run at once.
class ServiceWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = std::string(kName) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    source_ = name_ + "_source";
    auto [m, err] = host_.Connect();
    ASSERT_FALSE(err) << err.text();
    m_ = std::move(m);
    RemoveLeftovers();
  }
  void TearDown() override {
    if (m_) RemoveLeftovers();
  }

  // What an earlier, failed run may have left registered.
  void RemoveLeftovers() {
    if (auto [s, err] = m_->OpenService(name_); !err) {
      s->Control(kStop);
      waitFor(*s, isStopped);
      s->Delete();
    }
    host_.RemoveEventSource(source_);
  }

  std::unique_ptr<Service> Create(bool auto_start) {
    ServiceConfig config;
    config.display_name = name_ + " display";  // unique like the name
    config.auto_start = auto_start;
    auto [s, err] = m_->CreateService(name_, helperPath(), config);
    EXPECT_FALSE(err) << err.text();
    return std::move(s);
  }

  std::string name_;
  std::string source_;
  WinServiceHost host_;
  std::unique_ptr<ServiceManager> m_;
};

TEST_F(ServiceWinTest, ServiceRunsThroughItsStatesAndEndsWithItsExitCode) {
  std::unique_ptr<Service> s = Create(false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Query().first.state, State::kStopped);
  // A stopped service takes no controls.
  EXPECT_TRUE(s->Control(kStop).second);

  ASSERT_FALSE(s->Start()) << "start";
  Status st =
      waitFor(*s, [](const Status& x) { return x.state == State::kRunning; });
  ASSERT_EQ(st.state, State::kRunning);
  EXPECT_EQ(st.accepts, kAcceptStop | kAcceptShutdown);
  EXPECT_TRUE(s->Start()) << "a running service cannot be started again";

  // Interrogate and a user-defined control reach the handler; pause does
  // not, the manager refuses it.
  auto [asked, ask_err] = s->Control(kInterrogate);
  EXPECT_FALSE(ask_err) << ask_err.text();
  EXPECT_EQ(asked.state, State::kRunning);
  auto [user, user_err] = s->Control(200);
  EXPECT_FALSE(user_err) << user_err.text();
  st = waitFor(*s, [](const Status& x) { return x.wait_hint == 200; });
  EXPECT_EQ(st.wait_hint, 200u);
  EXPECT_EQ(st.state, State::kRunning);
  EXPECT_TRUE(s->Control(kPause).second);
  EXPECT_TRUE(s->Control(kContinue).second);
  EXPECT_EQ(s->Query().first.state, State::kRunning);

  auto [stopping, stop_err] = s->Control(kStop);
  EXPECT_FALSE(stop_err) << stop_err.text();
  ASSERT_EQ(waitFor(*s, isStopped).state, State::kStopped);
  {
    RawService raw(name_);
    ASSERT_TRUE(raw.ok());
    SERVICE_STATUS end = raw.Status();
    EXPECT_EQ(end.dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
    EXPECT_EQ(end.dwServiceSpecificExitCode, 7u);
  }  // a deleted service lingers while any handle on it is open

  EXPECT_FALSE(s->Delete());
  s.reset();
  EXPECT_TRUE(m_->OpenService(name_).second) << "deleted service still opens";
}

TEST_F(ServiceWinTest, RegistrationRunsTheQuotedProgramAloneAsLocalSystem) {
  for (bool auto_start : {true, false}) {
    SCOPED_TRACE(auto_start ? "auto start" : "demand start");
    std::unique_ptr<Service> s = Create(auto_start);
    ASSERT_TRUE(s);
    RawService raw(name_);
    ASSERT_TRUE(raw.ok());
    raw.Config([&](const QUERY_SERVICE_CONFIGW& cfg) {
      EXPECT_EQ(win32::Narrow(cfg.lpBinaryPathName),
                "\"" + helperPath() + "\"");
      EXPECT_EQ(cfg.dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});
      const DWORD start_type =
          auto_start ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
      EXPECT_EQ(cfg.dwStartType, start_type);
      EXPECT_EQ(cfg.dwErrorControl, DWORD{SERVICE_ERROR_NORMAL});
      EXPECT_EQ(win32::Narrow(cfg.lpDisplayName), name_ + " display");
      EXPECT_EQ(win32::Narrow(cfg.lpServiceStartName), "LocalSystem");
      EXPECT_TRUE(cfg.lpDependencies == nullptr || cfg.lpDependencies[0] == 0);
    });
    ASSERT_FALSE(s->Delete());
  }
}

// A fatal error while the service runs: the manager records a stop with the
// service-specific code, not a process that vanished.
TEST_F(ServiceWinTest, AFatalStopLeavesTheServiceSpecificCode) {
  std::unique_ptr<Service> s = Create(false);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Start()) << "start";
  ASSERT_EQ(
      waitFor(*s, [](const Status& x) { return x.state == State::kRunning; })
          .state,
      State::kRunning);
  s->Control(201);
  ASSERT_EQ(waitFor(*s, isStopped).state, State::kStopped);
  {
    RawService raw(name_);
    ASSERT_TRUE(raw.ok());
    SERVICE_STATUS end = raw.Status();
    EXPECT_EQ(end.dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
    EXPECT_EQ(end.dwServiceSpecificExitCode, 9u);
  }
  EXPECT_FALSE(s->Delete());
}

// The description and the recovery actions, read back from the manager.
TEST_F(ServiceWinTest, DescriptionAndRecoveryActionsAreRegistered) {
  ServiceConfig config;
  config.display_name = name_ + " display";
  config.description = "Receives messages; Ωμέγα";
  config.auto_start = false;
  using std::chrono::milliseconds;
  config.restart_after = {milliseconds(5000), milliseconds(5000),
                          milliseconds(30000)};
  config.reset_failures_after = std::chrono::hours(24);
  auto [s, err] = m_->CreateService(name_, helperPath(), config);
  ASSERT_FALSE(err) << err.text();
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(scm);
  SC_HANDLE h =
      ::OpenServiceW(scm, win32::Widen(name_).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(h);
  // A level this service manager does not keep (Wine keeps neither the
  // failure actions nor their flag) comes back empty and is named in the
  // output.
  auto query = [h](DWORD level) {
    DWORD needed = 0;
    ::QueryServiceConfig2W(h, level, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed + 1);
    if (!::QueryServiceConfig2W(h, level, buf.data(), needed, &needed)) {
      EXPECT_EQ(::GetLastError(), DWORD{ERROR_INVALID_LEVEL}) << level;
      std::printf("this service manager keeps no level %lu\n",
                  static_cast<unsigned long>(level));
      return std::vector<BYTE>();
    }
    return buf;
  };
  auto desc = query(SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(desc.empty());
  EXPECT_EQ(
      win32::Narrow(
          reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.data())->lpDescription),
      config.description);
  auto fa_buf = query(SERVICE_CONFIG_FAILURE_ACTIONS);
  // Wine keeps no failure actions to read back; Windows does.
  if (!fa_buf.empty()) {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fa_buf.data());
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    EXPECT_EQ(fa->cActions, 3u);
    const DWORD delays[] = {5000, 5000, 30000};
    for (DWORD i = 0; i < 3 && i < fa->cActions; ++i) {
      EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
      EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
    }
  }
  auto flag = query(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  if (!flag.empty()) {
    EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())
                    ->fFailureActionsOnNonCrashFailures);
  }
  ::CloseServiceHandle(h);
  ::CloseServiceHandle(scm);
  EXPECT_FALSE(s->Delete());
}

// Under its own account: the virtual account, its SID unrestricted, one
// privilege, and the data directory granted to it, all read back from the
// manager and the file system. Wine keeps the account name only: it knows
// no virtual accounts, and runs the service as its one user.
TEST_F(ServiceWinTest, TheOwnAccountIsRegisteredWithItsSidAndPrivileges) {
  test_util::TempDir data("service_win_data");
  ServiceConfig config;
  config.display_name = name_ + " display";
  config.auto_start = false;
  config.account = Account::kOwn;
  config.data_dir = win32::Narrow(data.path().native());
  auto [s, err] = m_->CreateService(name_, helperPath(), config);
  ASSERT_FALSE(err) << err.text();
  RawService raw(name_);
  ASSERT_TRUE(raw.ok());
  raw.Config([&](const QUERY_SERVICE_CONFIGW& cfg) {
    EXPECT_EQ(win32::Narrow(cfg.lpServiceStartName), "NT SERVICE\\" + name_);
  });
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(scm);
  SC_HANDLE h =
      ::OpenServiceW(scm, win32::Widen(name_).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(h);
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  if (::QueryServiceConfig2W(h, SERVICE_CONFIG_SERVICE_SID_INFO, buf.data(),
                             static_cast<DWORD>(buf.size()), &needed)) {
    EXPECT_EQ(reinterpret_cast<SERVICE_SID_INFO*>(buf.data())->dwServiceSidType,
              DWORD{SERVICE_SID_TYPE_UNRESTRICTED});
  } else {
    std::printf("this service manager keeps no service SID type\n");
  }
  if (::QueryServiceConfig2W(h, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO,
                             buf.data(), static_cast<DWORD>(buf.size()),
                             &needed)) {
    const wchar_t* list =
        reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(buf.data())
            ->pmszRequiredPrivileges;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::wstring(list), L"SeChangeNotifyPrivilege");
    EXPECT_EQ(list[std::wcslen(list) + 1], L'\0') << "more than one";
  } else {
    std::printf("this service manager keeps no required privileges\n");
  }
  ::CloseServiceHandle(h);
  ::CloseServiceHandle(scm);
  auto [sid, code] = win32::AccountSid(ServiceAccountName(name_));
  if (code == ERROR_SUCCESS) {
    auto [list, read_err] = win32::ReadAccess(data.path());
    ASSERT_FALSE(read_err) << read_err.text();
    EXPECT_TRUE(list.isProtected);
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(sid.data(), &text));
    const std::string sid_text = win32::Narrow(text);
    ::LocalFree(text);
    bool granted = false;
    for (const auto& e : list.entries) {
      if (e.allow && e.sid == sid_text) {
        granted = true;
        EXPECT_EQ(e.mask & DELETE, DWORD{DELETE});
        EXPECT_EQ(e.mask & FILE_GENERIC_WRITE, DWORD{FILE_GENERIC_WRITE});
        EXPECT_EQ(e.mask & WRITE_DAC, 0u);
        EXPECT_EQ(e.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  DWORD{OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE});
      }
    }
    EXPECT_TRUE(granted) << sid_text;
  } else {
    EXPECT_EQ(code, DWORD{ERROR_NONE_MAPPED});
    std::printf("this system knows no virtual accounts\n");
  }
  // It runs, as whatever account the manager gives it.
  ASSERT_FALSE(s->Start()) << "start";
  EXPECT_EQ(
      waitFor(*s, [](const Status& x) { return x.state == State::kRunning; })
          .state,
      State::kRunning);
  s->Control(kStop);
  EXPECT_EQ(waitFor(*s, isStopped).state, State::kStopped);
  EXPECT_FALSE(s->Delete());
}

TEST_F(ServiceWinTest, ASecondServiceOfTheSameNameIsRefused) {
  std::unique_ptr<Service> s = Create(false);
  ASSERT_TRUE(s);
  auto [again, err] = m_->CreateService(name_, helperPath(), ServiceConfig{});
  EXPECT_TRUE(err);
  EXPECT_EQ(again, nullptr);
  EXPECT_FALSE(s->Delete());
}

// Registering the same program again (a repair, an upgrade in place)
// brings the registration up to date; another program's service of that
// name stays as it is. A service whose settings file is not there yet
// starts only on demand.
TEST_F(ServiceWinTest, RegisteringAgainUpdatesTheSameProgramOnly) {
  ServiceConfig config;
  config.display_name = name_ + " first";
  config.needs_file = helperPath() + ".no-such-settings";
  auto [s, err] = m_->CreateService(name_, helperPath(), config);
  ASSERT_FALSE(err) << err.text();
  RawService raw(name_);
  ASSERT_TRUE(raw.ok());
  raw.Config([&](const QUERY_SERVICE_CONFIGW& cfg) {
    EXPECT_EQ(cfg.dwStartType, DWORD{SERVICE_DEMAND_START});
  });

  config.display_name = name_ + " again";
  config.needs_file = helperPath();  // there now
  auto [again, againErr] = m_->UpdateService(name_, helperPath(), config);
  ASSERT_FALSE(againErr) << againErr.text();
  raw.Config([&](const QUERY_SERVICE_CONFIGW& cfg) {
    EXPECT_EQ(cfg.dwStartType, DWORD{SERVICE_AUTO_START});
    EXPECT_EQ(win32::Narrow(cfg.lpDisplayName), name_ + " again");
    EXPECT_EQ(win32::Narrow(cfg.lpBinaryPathName), "\"" + helperPath() + "\"");
  });

  const std::string other = helperPath() + ".other.exe";
  auto [refused, refusedErr] = m_->UpdateService(name_, other, config);
  EXPECT_EQ(refused, nullptr);
  EXPECT_NE(refusedErr.text().find("already exists for another program"),
            std::string::npos)
      << refusedErr.text();
  raw.Config([&](const QUERY_SERVICE_CONFIGW& cfg) {
    EXPECT_EQ(win32::Narrow(cfg.lpBinaryPathName), "\"" + helperPath() + "\"");
  });
  EXPECT_FALSE(s->Delete());
}

// A drive made with subst belongs to the session that made it: the manager
// could not find the program at boot, so it is refused at registration.
TEST_F(ServiceWinTest, AProgramOnASubstDriveIsRefused) {
  const std::wstring folder =
      win32::Widen(helperPath().substr(0, helperPath().rfind('\\')));
  wchar_t letter = 0;
  for (wchar_t l = L'Q'; l <= L'Y' && !letter; ++l) {
    const wchar_t drive[] = {l, L':', 0};
    if (::DefineDosDeviceW(0, drive, folder.c_str())) letter = l;
  }
  if (!letter) GTEST_SKIP() << "no drive could be defined";
  const wchar_t drive[] = {letter, L':', 0};
  const std::string program =
      win32::Narrow(drive) + helperPath().substr(helperPath().rfind('\\'));
  auto [s, err] = m_->CreateService(name_, program, ServiceConfig{});
  ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_NE(err.text().find("made with subst"), std::string::npos)
      << err.text();
}

TEST_F(ServiceWinTest, UnknownServiceDoesNotOpen) {
  auto [s, err] = m_->OpenService("kv_service_win_test_none");
  EXPECT_TRUE(err);
  EXPECT_EQ(s, nullptr);
}

TEST(ServiceCommandLineTest, AbsolutePathsAreQuotedOthersRefused) {
  struct Case {
    std::string path;
    std::string want;  // empty: an error
  } cases[] = {
      {"C:\\Program Files\\kv\\kv_hl7socket.exe",
       "\"C:\\Program Files\\kv\\kv_hl7socket.exe\""},
      {"C:\\kv\\kv_hl7socket.exe", "\"C:\\kv\\kv_hl7socket.exe\""},
      {"\\\\server\\share\\kv.exe", "\"\\\\server\\share\\kv.exe\""},
      {"C:/kv/kv_hl7socket.exe", "\"C:/kv/kv_hl7socket.exe\""},
      {"kv_hl7socket.exe", ""},
      {"C:kv_hl7socket.exe", ""},
      {"\\kv\\kv_hl7socket.exe", ""},
      {"C:\\kv\\a\"b.exe", ""},
      {"C:\\kv\\a\nb.exe", ""},
  };
  for (const Case& c : cases) {
    auto [line, err] = ServiceCommandLine(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(err) << c.path;
    } else {
      EXPECT_FALSE(err) << c.path << ": " << err.text();
      EXPECT_EQ(line, c.want);
    }
  }
}

// Each argument comes back whole from the command line the manager runs:
// CommandLineToArgvW reads it as the program will.
TEST(ServiceCommandLineTest, ArgumentsSurviveTheCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--data", "D:\\kv data"},
      {"--data", "D:\\kv data\\"},
      {"--data", "\\\\cluster\\share\\a\"b\\\\"},
      {"--data", "D:\\\u00e9t\u00e9"},
  };
  for (const auto& args : cases) {
    auto [line, err] = ServiceCommandLine("C:\\kv\\kv.exe", args);
    ASSERT_FALSE(err) << line;
    int n = 0;
    wchar_t** argv = ::CommandLineToArgvW(win32::Widen(line).c_str(), &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, static_cast<int>(args.size()) + 1) << line;
    for (size_t i = 0; i < args.size(); ++i) {
      EXPECT_EQ(argv[i + 1], win32::Widen(args[i])) << line;
    }
    ::LocalFree(argv);
  }
  EXPECT_TRUE(ServiceCommandLine("C:\\kv.exe", {"a\nb"}).second);
}

// The registry value name of key below HKEY_LOCAL_MACHINE, read without
// expanding; type receives its type.
std::wstring regString(const std::string& key, const wchar_t* value,
                       DWORD* type) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  LSTATUS rc = ::RegGetValueW(
      HKEY_LOCAL_MACHINE, win32::Widen(key).c_str(), value,
      RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, type, buf, &size);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  return rc == ERROR_SUCCESS ? std::wstring(buf) : L"";
}

TEST_F(ServiceWinTest, EventSourceIsRegisteredRewrittenAndRemoved) {
  const std::string file = "%SystemRoot%\\System32\\EventCreate.exe";
  for (bool expandable : {true, false}) {
    SCOPED_TRACE(expandable ? "expandable" : "plain");
    ASSERT_FALSE(host_.InstallEventSource(source_, file, expandable, 7));
    DWORD type = 0;
    EXPECT_EQ(regString(EventSourceKey(source_), L"EventMessageFile", &type),
              win32::Widen(file));
    EXPECT_EQ(type, DWORD(expandable ? REG_EXPAND_SZ : REG_SZ));
    DWORD types = 0;
    DWORD size = sizeof types;
    EXPECT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE,
                             win32::Widen(EventSourceKey(source_)).c_str(),
                             L"TypesSupported", RRF_RT_REG_DWORD, nullptr,
                             &types, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(types, 7u);

    // A source left by an earlier install is written over.
    ASSERT_FALSE(
        host_.InstallEventSource(source_, "other.exe", !expandable, 3));
    EXPECT_EQ(regString(EventSourceKey(source_), L"EventMessageFile", &type),
              L"other.exe");
    EXPECT_EQ(type, DWORD(!expandable ? REG_EXPAND_SZ : REG_SZ));

    auto [elog, open_err] = host_.OpenEventLog(source_);
    ASSERT_FALSE(open_err) << open_err.text();
    EXPECT_FALSE(elog->Info(1, "starting kv_service_win_test service"));
    EXPECT_FALSE(elog->Error(1, "kv_service_win_test service failed: x"));
    elog.reset();

    EXPECT_FALSE(host_.RemoveEventSource(source_));
    HKEY gone = nullptr;
    EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                              win32::Widen(EventSourceKey(source_)).c_str(), 0,
                              KEY_READ, &gone),
              ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(host_.RemoveEventSource(source_)) << "removed twice";
  }
}

TEST_F(ServiceWinTest, ASourceNameWithABackslashIsRefused) {
  EXPECT_TRUE(host_.InstallEventSource("a\\b", "x.exe", false, 7));
  EXPECT_TRUE(host_.RemoveEventSource("a\\b"));
  EXPECT_TRUE(host_.InstallEventSource("", "x.exe", false, 7));
}

// Records what it is given; stops on the first stop request.
class RecordingHandler : public Handler {
 public:
  Result Execute(const std::vector<std::string>& args, RequestQueue* r,
                 const StatusSink& changes) override {
    args_ = args;
    changes(Status{State::kStartPending});
    changes(Status{State::kRunning, kAcceptStop | kAcceptShutdown});
    running_.set_value();
    ChangeRequest c = r->Take();
    request_ = c;
    changes(Status{State::kStopped});
    return {false, exit_code_};
  }

  uint32_t exit_code_ = 0;
  std::promise<void> running_;
  std::vector<std::string> args_;
  ChangeRequest request_;
};

TEST(ServiceWinDispatcherTest, OutsideTheManagerTheDispatcherFails) {
  WinServiceHost host;
  RecordingHandler handler;
  errs::Error err = host.RunService(kName, handler);
  EXPECT_EQ(err.kind(), errs::Kind::kNotAService) << err.text();
  EXPECT_TRUE(handler.args_.empty()) << "the handler ran";
}

// A new console of this process's own, where it may raise console events
// (Wine refuses that on the console a program started from Linux gets),
// keeping the standard handles on the pipes the test's output goes to.
void newConsole() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << win32::ErrorText(::GetLastError());
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, err);
  ::SetStdHandle(STD_INPUT_HANDLE, in);
}

TEST(ServiceWinConsoleTest, CtrlCIsAStopRequestWithTheLastStatus) {
  newConsole();
  for (uint32_t exit_code : {0u, 5u}) {
    // Shared with the runner's thread, which a missing interrupt would
    // leave waiting.
    struct Run {
      WinServiceHost host;
      RecordingHandler handler;
      std::promise<errs::Error> done;
    };
    auto run = std::make_shared<Run>();
    run->handler.exit_code_ = exit_code;
    auto running = run->handler.running_.get_future();
    auto done = run->done.get_future();
    std::thread([run] {
      run->done.set_value(run->host.RunConsole(kName, run->handler));
    }).detach();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        << win32::ErrorText(::GetLastError());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    errs::Error err = done.get();
    EXPECT_EQ(run->handler.args_, std::vector<std::string>{kName});
    EXPECT_EQ(run->handler.request_.cmd, uint32_t{kStop});
    EXPECT_EQ(run->handler.request_.current_status,
              (Status{State::kRunning, kAcceptStop | kAcceptShutdown}));
    if (exit_code == 0) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), ExitCodeError(exit_code).text());
    }
  }
}

}  // namespace
}  // namespace platform
