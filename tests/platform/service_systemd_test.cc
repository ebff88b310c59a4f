// The systemd backend: the unit file, the systemctl calls (against a
// stand-in script that records its arguments), the readiness datagrams and
// signals as stop requests.
#include "platform/posix/service_systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds a fresh, empty directory for each test. The process id and test name in the directory
// name keep concurrent processes and different tests apart, and remove_all first clears anything
// left by an earlier run that reused the same pid.
fs::path TestDir() {
  fs::path d =
      fs::temp_directory_path() /
      ("kv_systemd_" + std::to_string(getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Returns the whole file as one string. A file that cannot be opened gives an empty string, so a
// failed check prints nothing rather than throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cases pin down the rule. A non-empty SYSTEMD_EXEC_PID decides alone, by equality with pid.
// Without it, a non-empty invocation id counts only when the parent is pid 1. For example, "4000"
// against pid 4242 is false even though the parent is 4000 and an invocation id is set.
TEST(StartedBySystemdTest, Rule) {
  struct Case {
    std::string exec_pid, invocation_id;
    pid_t pid, ppid;
    bool service;
  } cases[] = {
      {"4242", "abc", 4242, 1, true},      // the process systemd executed
      {"4242", "", 4242, 77, true},        // whatever the parent
      {"4000", "abc", 4242, 4000, false},  // a child of the service
      {"", "abc", 4242, 1, true},          // older systemd
      {"", "abc", 4242, 900, false},       // a shell opened from a service
      {"", "", 4242, 1, false},            // a container's init, not systemd
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartedBySystemd(c.exec_pid, c.invocation_id, c.pid, c.ppid),
              c.service)
        << c.exec_pid << "/" << c.invocation_id << "/" << c.ppid;
  }
}

// The expected text fixes the whole unit, order included. Type=notify goes with the READY=1
// datagram the dispatcher sends. The ExecStart path is quoted. ReadWritePaths names the mllp
// directory beside the program, and its leading "-" lets systemd tolerate that directory being
// absent.
TEST(UnitFileTest, RunsTheProgramAloneAndStartsAtBoot) {
  auto [text, err] = UnitFile("/opt/kv/kv_hl7socket",
                              ServiceConfig{"Kelvora HL7 Socket Service"});
  ASSERT_FALSE(err);
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=Kelvora HL7 Socket Service\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/kv/kv_hl7socket\"\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "LimitNOFILE=65536\n"
            "UMask=0027\n"
            "NoNewPrivileges=yes\n"
            "PrivateTmp=yes\n"
            "ProtectSystem=strict\n"
            "ProtectHome=yes\n"
            "ReadWritePaths=\"-/opt/kv/mllp\"\n"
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
            "SystemCallErrorNumber=EPERM\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The data directory beside the program stays writable wherever the program
// is installed: under /usr or /etc (read-only through ProtectSystem=full) as
// in a home directory, where ProtectHome=yes would hide the program itself.
TEST(UnitFileTest, DataDirectoryStaysWritableUnderTheSandbox) {
  // Each case pairs an install path with the expected ProtectHome value and writable path. Paths
  // under /home, /root and /run/user get read-only, while the look-alike /homestead keeps yes. The
  // /opt/x/../kv case shows ".." folded away lexically, and the last case shows % doubled and
  // quote and backslash escaped, with $ left as is.
  struct Case {
    std::string path, protect_home, read_write;
  } cases[] = {
      {"/usr/local/bin/kv", "yes", R"("-/usr/local/bin/mllp")"},
      {"/etc/kv/kv", "yes", R"("-/etc/kv/mllp")"},
      {"/home/ops/kv/kv", "read-only", R"("-/home/ops/kv/mllp")"},
      {"/root/kv", "read-only", R"("-/root/mllp")"},
      {"/run/user/1000/kv", "read-only", R"("-/run/user/1000/mllp")"},
      {"/homestead/kv", "yes", R"("-/homestead/mllp")"},
      {"/kv", "yes", R"("-/mllp")"},
      {"/opt/x/../kv/kv", "yes", R"("-/opt/kv/mllp")"},
      {"/opt/a \"b\\/50%$x/kv", "yes", R"("-/opt/a \"b\\/50%%$x/mllp")"},
  };
  for (const auto& c : cases) {
    auto [text, err] = UnitFile(c.path, ServiceConfig{"d"});
    ASSERT_FALSE(err) << c.path;
    EXPECT_THAT(text, HasSubstr("\nProtectHome=" + c.protect_home + "\n"))
        << c.path;
    EXPECT_THAT(text, HasSubstr("\nReadWritePaths=" + c.read_write + "\n"))
        << c.path;
  }
}

// systemd itself reads the unit without a complaint (unknown keys, values
// it cannot parse), also for a path that needs quoting.
TEST(UnitFileTest, SystemdAcceptsEverySetting) {
  // system() returns the shell's status, which is non-zero when command -v finds no
  // systemd-analyze, so such hosts skip the test instead of failing it.
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  fs::path d = TestDir();
  // The second directory name holds a space and a percent sign, so verify also checks the quoting
  // and %% escaping written into ExecStart, the arguments and ReadWritePaths.
  for (std::string sub : {"bin", "my 50% apps"}) {
    SCOPED_TRACE(sub);
    fs::path prog = d / sub / "kv";
    fs::create_directories(prog.parent_path() / "mllp");
    // Verify checks that ExecStart names an existing executable, hence a real binary copied into
    // place under the unit's path.
    fs::copy_file("/bin/true", prog, fs::copy_options::overwrite_existing);
    fs::path unit = d / "kv_verify.service";
    ServiceConfig config{"d"};
    config.arguments = {"--data", (d / sub / "data").string()};
    config.data_dir = (d / sub / "data").string();
    std::ofstream(unit) << UnitFile(prog.string(), config).first;
    fs::path out = d / "verify.out";
    // Verify runs from inside d on a relative unit path. Its combined output goes to a file so
    // that a failure shows what systemd said.
    std::string cmd = "cd '" + d.string() +
                      "' && systemd-analyze verify ./kv_verify.service >'" +
                      out.string() + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << Read(out);
    // A zero exit is not enough: any output line prefixed with the unit's file name is a complaint
    // about the unit and fails the case.
    EXPECT_THAT(Read(out), Not(HasSubstr("kv_verify.service:")));
  }
  fs::remove_all(d);
}

// systemd's own rating of the sandbox: both the unit install writes and
// the packaged one stay at or below 2.0 ("OK"); the bare settings of old
// rated 8.5 ("EXPOSED").
TEST(UnitFileTest, SystemdRatesTheSandboxLowlyExposed) {
  // Without --offline, systemd-analyze security cannot rate a unit file that is not loaded, so the
  // help text is searched for that option before running the test.
  if (system("systemd-analyze security --help 2>/dev/null | "
             "grep -q -- --offline") != 0) {
    GTEST_SKIP() << "systemd-analyze security --offline is not available";
  }
  const fs::path dir = TestDir();
  ServiceConfig home{"d"};
  // Three units are rated. The first is written for a path under /opt. The second is for a path
  // under /home, where ProtectHome falls back to read-only. The third is the packaged file named
  // by KV_PACKAGED_UNIT.
  const std::vector<std::pair<std::string, std::string>> units = {
      {"installed", UnitFile("/opt/kv/kv_hl7socket", ServiceConfig{"d"}).first},
      {"in a home", UnitFile("/home/ops/kv/kv_hl7socket", home).first},
      {"packaged", Read(KV_PACKAGED_UNIT)},
  };
  for (const auto& [what, text] : units) {
    // Each unit overwrites the same file in turn, so every rating sees the name
    // kv_hl7socket.service.
    const fs::path unit = dir / "kv_hl7socket.service";
    std::ofstream(unit) << text;
    // The threshold is on systemd's scale of 0 to 100 (2.0 shown is 20).
    const std::string cmd =
        "systemd-analyze security --offline=true "
        "--threshold=20 '" +
        unit.string() + "' >'" + (dir / "out").string() + "' 2>&1";
    // With --threshold, systemd-analyze security exits non-zero when the exposure is above it, so
    // the exit status alone carries the verdict.
    EXPECT_EQ(system(cmd.c_str()), 0) << what << "\n" << Read(dir / "out");
  }
  fs::remove_all(dir);
}

// The cases trace systemd's escaping. The path goes in double quotes so that spaces and semicolons
// stay inside one argument. % becomes %% so no specifier is expanded, and $ becomes $$ so no
// variable is expanded. A double quote or backslash gets a backslash before it.
TEST(UnitFileTest, PathsAreQuotedSoNothingInThemIsInterpreted) {
  struct Case {
    std::string path, exec_start;
  } cases[] = {
      {"/opt/my apps/kv", R"(ExecStart="/opt/my apps/kv")"},
      {"/opt/100%/kv", R"(ExecStart="/opt/100%%/kv")"},
      {"/opt/$HOME/kv", R"(ExecStart="/opt/$$HOME/kv")"},
      {R"(/opt/a"b\c/kv)", R"(ExecStart="/opt/a\"b\\c/kv")"},
      {"/opt/x; rm -rf /", R"(ExecStart="/opt/x; rm -rf /")"},
  };
  for (const auto& c : cases) {
    auto [text, err] = UnitFile(c.path, ServiceConfig{"50% name"});
    ASSERT_FALSE(err) << c.path;
    EXPECT_THAT(text, HasSubstr("\n" + c.exec_start + "\n")) << c.path;
    // The description goes through the same % doubling, though it is not quoted.
    EXPECT_THAT(text, HasSubstr("\nDescription=50%% name\n"));
  }
}

// A data directory chosen at install: the program gets it as its
// arguments, each quoted on its own, and it is the directory left writable,
// also under a home tree.
TEST(UnitFileTest, ChosenDataDirectoryIsPassedAndWritable) {
  // Each argument is quoted on its own after the program. The chosen data directory, not the mllp
  // directory beside the program, becomes writable. /home/ops/50% both doubles the % and turns
  // ProtectHome to read-only. /srv/a/../b/ is passed unchanged as an argument but normalized in
  // ReadWritePaths, with the trailing slash kept.
  struct Case {
    std::string data, exec_start, protect_home, read_write;
  } cases[] = {
      {"/srv/kv data", R"(ExecStart="/opt/kv/kv" "--data" "/srv/kv data")",
       "yes", R"("-/srv/kv data")"},
      {"/home/ops/50%", R"(ExecStart="/opt/kv/kv" "--data" "/home/ops/50%%")",
       "read-only", R"("-/home/ops/50%%")"},
      {"/srv/a/../b/", R"(ExecStart="/opt/kv/kv" "--data" "/srv/a/../b/")",
       "yes", R"("-/srv/b/")"},
  };
  for (const auto& c : cases) {
    ServiceConfig config{"d"};
    config.arguments = {"--data", c.data};
    config.data_dir = c.data;
    auto [text, err] = UnitFile("/opt/kv/kv", config);
    ASSERT_FALSE(err) << c.data;
    EXPECT_THAT(text, HasSubstr("\n" + c.exec_start + "\n")) << c.data;
    EXPECT_THAT(text, HasSubstr("\nProtectHome=" + c.protect_home + "\n"))
        << c.data;
    EXPECT_THAT(text, HasSubstr("\nReadWritePaths=" + c.read_write + "\n"))
        << c.data;
  }
  // A relative data directory is refused. So is an argument with a newline, which would start a
  // unit line of its own such as ExecStartPre. Both come back as an error in the pair's second
  // member.
  ServiceConfig relative{"d"};
  relative.data_dir = "srv/kv";
  EXPECT_TRUE(UnitFile("/opt/kv/kv", relative).second);
  ServiceConfig newline{"d"};
  newline.arguments = {"--data", "/srv/kv\nExecStartPre=/x"};
  EXPECT_TRUE(UnitFile("/opt/kv/kv", newline).second);
}

// The Debian package ships a unit of its own (its user, waiting for the
// settings) that keeps every service and install line the program writes
// for itself: the packaged service runs on its data directory as sandboxed
// as an installed one.
TEST(UnitFileTest, PackagedUnitKeepsTheInstalledOnesSandbox) {
  ServiceConfig config{"d"};
  config.arguments = {"--data", "/var/lib/kv-hl7socket"};
  config.data_dir = "/var/lib/kv-hl7socket";
  // The unit is generated for the packaged program path and data directory, so its service and
  // install lines are the ones the packaged file has to contain.
  auto [text, err] = UnitFile("/usr/sbin/kv_hl7socket", config);
  ASSERT_FALSE(err);
  const std::string packaged = Read(KV_PACKAGED_UNIT);
  // ASSERT stops the test when the packaged file is unreadable or lacks its own user. Read then
  // yields an empty string, and the line checks below would only repeat that failure.
  ASSERT_THAT(packaged, HasSubstr("\nUser=kv-hl7socket\n"));
  // Started at boot once the network is up, as the installed one.
  EXPECT_THAT(packaged, HasSubstr("\nWants=network-online.target\n"
                                  "After=network-online.target\n"));
  // Only lines from [Service] on are compared, because the generated [Unit] section carries the
  // description "d" rather than the package's. Every non-empty line after that point, [Install]
  // included, must appear whole, bounded by newlines, somewhere in the packaged file.
  std::istringstream lines(text.substr(text.find("[Service]")));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) EXPECT_THAT(packaged, HasSubstr("\n" + line + "\n"));
  }
}

// Refused inputs are relative and empty paths, paths with a newline or carriage return, and a
// description whose newline would open a [Service] section. Each comes back as an error, not as
// text.
TEST(UnitFileTest, RefusesWhatAUnitFileCannotCarry) {
  for (std::string path : std::vector<std::string>{
           "relative/kv", "", "/opt/kv\nExecStartPre=/x", "/opt/kv\r"}) {
    EXPECT_TRUE(UnitFile(path, ServiceConfig{"d"}).second) << path;
  }
  EXPECT_TRUE(UnitFile("/opt/kv", ServiceConfig{"d\n[Service]"}).second);
}

// Only the running states accept stop and shutdown. Reloading counts as running, and failed maps
// to stopped just like inactive, so callers cannot tell those two apart.
TEST(StatusFromActiveStateTest, MapsSystemdStates) {
  const uint32_t stop_shutdown = kAcceptStop | kAcceptShutdown;
  struct Case {
    std::string active_state;
    Status status;
  } cases[] = {
      {"active", {State::kRunning, stop_shutdown}},
      {"reloading", {State::kRunning, stop_shutdown}},
      {"activating", {State::kStartPending}},
      {"deactivating", {State::kStopPending}},
      {"inactive", {State::kStopped}},
      {"failed", {State::kStopped}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusFromActiveState(c.active_state), c.status)
        << c.active_state;
  }
}

// A host whose systemctl is a script that logs each call's arguments in
// brackets, answers "show" from the file state and fails "enable" while the
// file fail_enable exists.
class SystemctlTest : public ::testing::Test {
 protected:
  // Matching on "$1$2" joins the verb and the first option, so only the LoadState,FragmentPath
  // query takes the lookup branch. That branch checks units/ before vendor/ and prints the first
  // file found as FragmentPath. Every other show prints the state file. The directory is written
  // into the script, so it works wherever the host runs it from.
  void SetUp() override {
    dir_ = TestDir();
    fs::create_directories(dir_ / "units");
    const fs::path script = dir_ / "systemctl";
    std::ofstream(script)
        << "#!/bin/sh\n"
        << "d='" << dir_.string() << "'\n"
        << "for a in \"$@\"; do printf '[%s]' \"$a\"; done "
           ">> \"$d/calls\"\n"
        << "echo >> \"$d/calls\"\n"
        << "case \"$1$2\" in\n"
        << "  show--property=LoadState,FragmentPath)\n"
        << "    for f in \"$d/units/$3\" \"$d/vendor/$3\"; do\n"
        << "      if [ -e \"$f\" ]; then printf 'LoadState=loaded\\n"
           "FragmentPath=%s\\n' \"$f\"; exit 0; fi; done\n"
        << "    printf 'LoadState=not-found\\nFragmentPath=\\n' ;;\n"
        << "  show*) cat \"$d/state\" ;;\n"
        << "  enable*) if [ -e \"$d/fail_enable\" ]; then\n"
        << "    echo 'Failed to enable unit: boom' >&2; echo 'second' >&2; "
           "exit 1; fi ;;\n"
        << "esac\n";
    // Replaces the mode with owner read, write and execute, enough for the host to run the script
    // as the test user.
    fs::permissions(script, fs::perms::owner_all);
    // The host gets the script as its systemctl and units/ as the directory it writes units to, so
    // nothing reaches the real service manager.
    host_ = std::make_unique<SystemdServiceHost>(
        SystemdOptions{script.string(), dir_ / "units"});
    // A state file exists from the start, so a show call before any SetState still prints
    // something.
    SetState("inactive");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetState(const std::string& s) {
    std::ofstream(dir_ / "state") << s << "\n";
  }
  // Reads the call log and then deletes it, so each check sees only the calls made since the
  // previous Calls().
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(dir_ / "calls");
    return out;
  }
  // Each call opens a new manager. A connection error is reported, but the test goes on with
  // whatever pointer came back.
  std::unique_ptr<ServiceManager> Connect() {
    auto [m, err] = host_->Connect();
    EXPECT_FALSE(err) << err.text();
    return std::move(m);
  }
  std::unique_ptr<Service> Create() {
    auto [s, err] = Connect()->CreateService("kv_hl7socket", "/opt/kv/kv",
                                             ServiceConfig{"Display"});
    EXPECT_FALSE(err) << err.text();
    return std::move(s);
  }
  fs::path UnitPath() { return dir_ / "units" / "kv_hl7socket.service"; }

  fs::path dir_;
  std::unique_ptr<SystemdServiceHost> host_;
};

// A systemctl path that does not exist makes Connect fail, with that path in the message.
TEST_F(SystemctlTest, ConnectNeedsSystemctl) {
  SystemdServiceHost none(SystemdOptions{(dir_ / "nope").string(), dir_});
  auto [m, err] = none.Connect();
  EXPECT_EQ(err.text(),
            "no service manager: " + (dir_ / "nope").string() + " not found");
}

TEST_F(SystemctlTest, CreateWritesTheUnitAndEnablesIt) {
  auto s = Create();
  ASSERT_TRUE(s);
  EXPECT_EQ(Read(UnitPath()),
            UnitFile("/opt/kv/kv", ServiceConfig{"Display"}).first);
  // The unit is written with mode 0644: readable by everyone, writable only by its owner.
  struct stat st {};
  ASSERT_EQ(stat(UnitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // daemon-reload comes before enable, so systemd has loaded the new file by the time it is
  // enabled.
  EXPECT_THAT(Calls(),
              ElementsAre("[daemon-reload]", "[enable][kv_hl7socket.service]"));

  // An existing unit is never overwritten.
  auto [again, err] = Connect()->CreateService("kv_hl7socket", "/other",
                                               ServiceConfig{"Display"});
  // The error carries the system's "File exists". The check below shows the first program path is
  // still in the unit, so the second create did not replace it.
  EXPECT_THAT(err.text(), HasSubstr("File exists"));
  EXPECT_THAT(Read(UnitPath()), HasSubstr("/opt/kv/kv"));
}

TEST_F(SystemctlTest, FailedEnableLeavesNoUnitBehind) {
  // While this file exists, the script's enable prints two lines on stderr and exits 1. The host
  // joins those lines with "; ", removes the unit it wrote and reloads once more.
  std::ofstream(dir_ / "fail_enable") << "";
  auto [s, err] = Connect()->CreateService("kv_hl7socket", "/opt/kv/kv",
                                           ServiceConfig{"Display"});
  EXPECT_EQ(err.text(),
            "systemctl enable: Failed to enable unit: boom; second");
  EXPECT_FALSE(fs::exists(UnitPath()));
  EXPECT_THAT(Calls(),
              ElementsAre("[daemon-reload]", "[enable][kv_hl7socket.service]",
                          "[daemon-reload]"));
}

TEST_F(SystemctlTest, OpenFindsOnlyInstalledUnitsWithValidNames) {
  // Before Create, the lookup branch finds no file and answers not-found. After Create, the unit
  // lies in units/ and opens.
  EXPECT_THAT(Connect()->OpenService("kv_hl7socket").second.text(),
              HasSubstr("not found"));
  Create();
  EXPECT_FALSE(Connect()->OpenService("kv_hl7socket").second);
  // Names with a path separator, a space or a semicolon, and the empty name, are refused by both
  // OpenService and CreateService.
  for (std::string bad : {"../kv_hl7socket", "kv hl7", "kv;x", ""}) {
    EXPECT_THAT(Connect()->OpenService(bad).second.text(),
                HasSubstr("invalid service name"));
    EXPECT_TRUE(
        Connect()->CreateService(bad, "/opt/kv/kv", ServiceConfig{}).second);
  }
}

TEST_F(SystemctlTest, StartQueryControlAndDelete) {
  auto s = Create();
  // Clears the log of Create's calls.
  Calls();
  // --no-block lets systemctl return without waiting for the unit to come up.
  EXPECT_FALSE(s->Start());
  EXPECT_THAT(Calls(),
              ElementsAre("[start][--no-block][kv_hl7socket.service]"));

  // Nothing to stop in an inactive unit: refused like a stopped service.
  auto [st, err] = s->Control(kStop);
  // Stop first reads ActiveState. An inactive unit gets this refusal and no stop call.
  EXPECT_EQ(err.text(), "unit kv_hl7socket.service is not active");
  EXPECT_THAT(Calls(), ElementsAre("[show][--property=ActiveState][--value]["
                                   "kv_hl7socket.service]"));

  SetState("active");
  // Pause is not among the accepted controls reported for an active unit, so it is refused.
  // Interrogate only reads the state.
  std::tie(st, err) = s->Control(kPause);
  EXPECT_EQ(err.text(), "the requested control is not valid for this service");
  std::tie(st, err) = s->Control(kInterrogate);
  EXPECT_FALSE(err);
  EXPECT_EQ(st.state, State::kRunning);
  Calls();

  SetState("deactivating");  // a stop under way is no refusal
  // With the unit deactivating, Stop returns the stop-pending status without an error.
  std::tie(st, err) = s->Control(kStop);
  EXPECT_FALSE(err);
  EXPECT_EQ(st.state, State::kStopPending);

  SetState("active");
  Calls();
  // An active unit gets three calls: a state read, the non-blocking stop, and a second read that
  // supplies the returned status.
  std::tie(st, err) = s->Control(kStop);
  EXPECT_FALSE(err);
  EXPECT_THAT(
      Calls(),
      ElementsAre(
          "[show][--property=ActiveState][--value][kv_hl7socket.service]",
          "[stop][--no-block][kv_hl7socket.service]",
          "[show][--property=ActiveState][--value][kv_hl7socket.service]"));

  SetState("inactive");
  // Delete disables the unit, removes the file the host wrote and reloads, in that order.
  EXPECT_FALSE(s->Delete());
  EXPECT_FALSE(fs::exists(UnitPath()));
  EXPECT_THAT(Calls(), ElementsAre("[disable][kv_hl7socket.service]",
                                   "[daemon-reload]"));
}

// A package's unit lies in the vendor directory: found through systemd,
// driven like an installed one, and only disabled on remove (its file is
// the package manager's to delete).
TEST_F(SystemctlTest, APackagesUnitIsFoundAndLeftToThePackage) {
  // Only vendor/ holds the file, so the lookup's FragmentPath lies outside the host's units
  // directory. Delete then disables the unit but leaves the file.
  fs::create_directories(dir_ / "vendor");
  const fs::path vendor = dir_ / "vendor" / "kv_hl7socket.service";
  std::ofstream(vendor) << "[Service]\n";
  auto [s, err] = Connect()->OpenService("kv_hl7socket");
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(Calls(), ElementsAre("[show][--property=LoadState,FragmentPath]"
                                   "[kv_hl7socket.service]"));
  EXPECT_FALSE(s->Start());
  EXPECT_FALSE(s->Delete());
  EXPECT_TRUE(fs::exists(vendor));
  EXPECT_THAT(Calls(), ElementsAre("[start][--no-block][kv_hl7socket.service]",
                                   "[disable][kv_hl7socket.service]"));
}

TEST_F(SystemctlTest, EventSourcesNeedNoRegistration) {
  // Installing twice, then removing, all return no error, so event sources keep no state on this
  // host. Info is handed %s and %n and still reports no error.
  EXPECT_FALSE(host_->InstallEventSource("kv_hl7socket", "x", true, 7));
  EXPECT_FALSE(host_->InstallEventSource("kv_hl7socket", "x", true, 7));
  EXPECT_FALSE(host_->RemoveEventSource("kv_hl7socket"));
  auto [elog, err] = host_->OpenEventLog("kv_hl7socket");
  ASSERT_FALSE(err);
  EXPECT_FALSE(elog->Info(1, "%s%n test line"));
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // An address starting with @ names an abstract socket. Its first byte becomes NUL, and the
  // length given to bind counts only the address bytes, with no terminating NUL, as the abstract
  // namespace requires.
  explicit NotifySocket(const std::string& address) : address_(address) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    if (address[0] == '@') addr.sun_path[0] = '\0';
    bind(fd_, reinterpret_cast<sockaddr*>(&addr),
         offsetof(sockaddr_un, sun_path) + address.size());
    // A five-second receive timeout keeps Receive from hanging when nothing is sent; it then
    // returns an empty string.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // SdNotify finds the socket through NOTIFY_SOCKET, set for the whole process here and unset by
    // the destructor.
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // One recv returns one whole datagram of up to 256 bytes.
  std::string Receive() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, n);
  }

 private:
  std::string address_;
  int fd_;
};

TEST(SdNotifyTest, SendsToPathAndAbstractSockets) {
  fs::path dir = TestDir();
  for (std::string address :
       {(dir / "notify").string(), "@kv_notify_" + std::to_string(getpid())}) {
    NotifySocket sock(address);
    EXPECT_FALSE(SdNotify("READY=1"));
    EXPECT_EQ(sock.Receive(), "READY=1");
  }
  EXPECT_FALSE(SdNotify("READY=1"));  // unset: nothing to do
  setenv("NOTIFY_SOCKET", "relative", 1);
  EXPECT_TRUE(SdNotify("READY=1"));
  unsetenv("NOTIFY_SOCKET");
  fs::remove_all(dir);
}

// Reports running, tells the test it waits, then returns on the first
// request, remembering it.
class WaitingHandler : public Handler {
 public:
  explicit WaitingHandler(uint32_t exit_code = 0) : exit_code_(exit_code) {}
  // The promise is fulfilled only after running is reported, so a signal sent once it is ready
  // meets a service that accepts stop. The handler then blocks in Take until the first request and
  // reports stopping with exit_code_.
  Result Execute(const std::vector<std::string>& args, RequestQueue* r,
                 const StatusSink& changes) override {
    changes(Status{State::kStartPending});
    changes(Status{State::kRunning, kAcceptStop | kAcceptShutdown});
    waiting_.set_value();
    request = r->Take();
    changes(Status{State::kStopPending});
    changes(Status{State::kStopped});
    return {false, exit_code_};
  }
  // A promise gives out its future only once, so each handler may be passed to RunAndSignal only
  // once.
  std::future<void> Waiting() { return waiting_.get_future(); }
  ChangeRequest request;

 private:
  uint32_t exit_code_;
  std::promise<void> waiting_;
};

// Runs run() on a thread, sends signo once the handler waits, and returns
// run()'s error.
template <typename F>
errs::Error RunAndSignal(WaitingHandler& h, int signo, F run) {
  auto waiting = h.Waiting();
  // std::launch::async forces a new thread, so run blocks there while this thread waits and sends
  // the signal.
  auto result = std::async(std::launch::async, run);
  // Waits up to ten seconds for the handler to report running; the signal is sent even after a
  // timeout.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  // Sends the signal to the whole process, so whichever handler the runner installed receives it
  // while run is blocked.
  kill(getpid(), signo);
  return result.get();
}

TEST(ConsoleRunnerTest, InterruptsBecomeStopRequests) {
  SystemdServiceHost host;
  // SIGINT, SIGTERM and SIGHUP all arrive as kStop. Each carries, as current_status, the status
  // last reported: running, accepting stop and shutdown.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    WaitingHandler h;
    errs::Error err = RunAndSignal(
        h, signo, [&] { return host.RunConsole("kv_hl7socket", h); });
    EXPECT_FALSE(err) << signo;
    EXPECT_EQ(h.request.cmd, kStop);
    EXPECT_EQ(h.request.current_status,
              (Status{State::kRunning, kAcceptStop | kAcceptShutdown}));
    // The signal's former disposition is back.
    struct sigaction sa {};
    // A null new action only reads the disposition. SIG_DFL afterwards shows the runner put the
    // earlier one back.
    sigaction(signo, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << signo;
  }
}

TEST(ConsoleRunnerTest, NonZeroExitCodeIsTheError) {
  SystemdServiceHost host;
  // The handler's exit code 3 becomes the error text "exit status 3" once the stop request ends
  // it.
  WaitingHandler h(3);
  errs::Error err =
      RunAndSignal(h, SIGINT, [&] { return host.RunConsole("kv", h); });
  EXPECT_EQ(err.text(), "exit status 3");
}

TEST(DispatcherTest, RefusesAProcessSystemdDidNotStart) {
  // With both variables cleared the StartedBySystemd rule is false whatever the parent, so
  // RunService refuses with kNotAService before running the handler.
  unsetenv("SYSTEMD_EXEC_PID");
  unsetenv("INVOCATION_ID");
  SystemdServiceHost host;
  WaitingHandler h;
  errs::Error err = host.RunService("kv_hl7socket", h);
  EXPECT_EQ(err.text(), "the process was not started by systemd as a service");
  EXPECT_EQ(err.kind(), errs::Kind::kNotAService);
}

TEST(DispatcherTest, UnderSystemdNotifiesAndStopsOnSigterm) {
  fs::path dir = TestDir();
  NotifySocket sock((dir / "notify").string());
  // SYSTEMD_EXEC_PID equal to this pid satisfies the rule, so the process counts as started by
  // systemd and not as an interactive session.
  setenv("SYSTEMD_EXEC_PID", std::to_string(getpid()).c_str(), 1);
  SystemdServiceHost host;
  EXPECT_FALSE(host.IsAnInteractiveSession().first);
  WaitingHandler h;
  errs::Error err = RunAndSignal(
      h, SIGTERM, [&] { return host.RunService("kv_hl7socket", h); });
  unsetenv("SYSTEMD_EXEC_PID");
  EXPECT_FALSE(err);
  EXPECT_EQ(h.request.cmd, kStop);
  // The socket receives READY=1 once the handler reports running and STOPPING=1 once the stop
  // request comes, in that order.
  EXPECT_EQ(sock.Receive(), "READY=1");
  EXPECT_EQ(sock.Receive(), "STOPPING=1");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
