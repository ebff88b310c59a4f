// The command line against the in-memory service host: verbs, usage, exit
// statuses and the failure texts of each command.
#include "kv_hl7socket/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kv_hl7socket/install.h"
#include "kv_hl7socket/service_handler.h"
#include "test_util/fake_service_host.h"
#include "test_util/log_capture.h"

namespace kv_hl7socket {
namespace {

namespace fs = std::filesystem;
using platform::FakeServiceHost;
using platform::State;
using platform::Status;
using test_util::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Status kRunningHung{State::kRunning,
                          platform::kAcceptStop | platform::kAcceptShutdown};

class NoGateway : public Gateway {
 public:
  void Start() override {}
  void Stop() override {}
};

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kv_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = (dir_ / "kv_hl7socket").string();
    std::ofstream(program_) << "#!/bin/sh\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program with args after its path; returns the exit status.
  int Run(std::vector<std::string> args, WaitOptions wait = {}) {
    args.insert(args.begin(), program_);
    return Entry(
        args, host_,
        [&](bool isDebug) {
          runs_.push_back(isDebug);
          return run_result_;
        },
        err_, wait);
  }

  // Installs the service with a program that serves it with the real
  // handler.
  void InstallServed() {
    host_.SetProgram(kServiceName, [this] {
      runService(host_, kServiceName, false,
                 [] { return std::make_shared<NoGateway>(); });
    });
    ASSERT_EQ(Run({"install"}), 0);
  }

  void WaitForState(State s) {
    for (int i = 0; i < 2000; ++i) {
      if (host_.Info(kServiceName)->status.state == s) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "service never reached state " << static_cast<int>(s);
  }

  // The reason a failed command gives, and its log line.
  std::string Why(const std::string& cmd, const std::string& text) {
    return "failed to " + cmd + " kv_hl7socket: " + text;
  }
  std::string Failure(const std::string& cmd, const std::string& text) {
    return "kqzcmd " + Why(cmd, text);
  }

  fs::path dir_;
  std::string program_;
  FakeServiceHost host_;
  LogCapture log_;
  std::ostringstream err_;
  std::vector<bool> runs_;
  errs::Error run_result_;  // what runs return
};

std::string Usage(const std::string& first, const std::string& program) {
  return first + "\n\nusage: " + program +
         " [--data DIR] <command>\n"
         "       where <command> is one of\n"
         "       install [--account LocalSystem], remove, debug, start, "
         "stop,\n"
         "       pause, continue, resend, status [--json], or trace ID\n"
         "       (the story of the message with control ID ID).\n"
         "       --data DIR keeps settings, spool and logs in DIR (an "
         "existing,\n"
         "       absolute directory) instead of mllp beside the program.\n";
}

TEST_F(CommandLineTest, UsageErrorsEndWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"frob"}, "invalid command frob"},
      {{"FroB", "install"}, "invalid command frob"},
      {{""}, "invalid command "},
  };
  for (const auto& c : cases) {
    err_.str("");
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_EQ(err_.str(), Usage(c.first_line, program_));
  }
  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(CommandLineTest, VerbsIgnoreCaseAndFailuresNameTheLowerCasedVerb) {
  InstallServed();
  struct Case {
    std::string verb;
    std::string message;
  } cases[] = {
      {"STOP", Failure("stop",
                       "could not send control=1: The service has not "
                       "been started.")},
      {"Stop", Failure("stop",
                       "could not send control=1: The service has not "
                       "been started.")},
      {"stop", Failure("stop",
                       "could not send control=1: The service has not "
                       "been started.")},
      {"PAUSE", Failure("pause",
                        "could not send control=2: The service has "
                        "not been started.")},
      {"Continue", Failure("continue",
                           "could not send control=3: The service "
                           "has not been started.")},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(Run({c.verb}), 1) << c.verb;
    EXPECT_THAT(log.Lines(), ElementsAre(c.message));
  }
  EXPECT_EQ(err_.str(), "");
}

// pause and continue are the service's own controls, and return once it got
// there; a gateway that cannot pause leaves the service running and the
// command failing at the end of its wait.
TEST_F(CommandLineTest, PauseAndContinueDriveTheRunningService) {
  struct Pausable : Gateway {
    void Start() override {}
    void Stop() override {}
    errs::Error SetPaused(bool) override {
      return refuse ? errs::Error("no pause file") : errs::Error();
    }
    bool refuse = false;
  };
  auto gateway = std::make_shared<Pausable>();
  host_.SetProgram(kServiceName, [this, gateway] {
    runService(host_, kServiceName, false, [gateway] { return gateway; });
  });
  ASSERT_EQ(Run({"install"}), 0);
  ASSERT_EQ(Run({"start"}), 0);
  WaitForState(State::kRunning);
  EXPECT_EQ(Run({"pause"}), 0);
  EXPECT_EQ(host_.Info(kServiceName)->status.state, State::kPaused);
  EXPECT_EQ(Run({"continue"}), 0);
  EXPECT_EQ(host_.Info(kServiceName)->status.state, State::kRunning);
  gateway->refuse = true;
  EXPECT_EQ(Run({"pause"}, WaitOptions{std::chrono::milliseconds(300),
                                       std::chrono::milliseconds(10)}),
            1);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(Failure("pause",
                                  "timeout waiting for service to go to "
                                  "state=7")));
  EXPECT_EQ(host_.Info(kServiceName)->status.state, State::kRunning);
}

// Without a command the process is the service; when the dispatcher says
// the manager did not start it, the usage follows with status 2, as for any
// other usage error.
TEST_F(CommandLineTest, WithoutACommandTheProcessRunsAsTheService) {
  struct Case {
    errs::Error run_result;
    int status;
    std::string err;
  } cases[] = {
      {{}, 0, ""},
      {errs::Error(errs::Kind::kNotAService, "not started by the manager"), 2,
       Usage("no command specified", program_)},
      {errs::Error("the dispatcher failed"), 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    err_.str("");
    runs_.clear();
    run_result_ = c.run_result;
    EXPECT_EQ(Run({}), c.status);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_THAT(runs_, ElementsAre(false));
  }
}

// The real runner: a console process without a command gets the usage.
TEST_F(CommandLineTest, WithoutACommandOutsideTheManagerTheUsageFollows) {
  const std::string program = program_;
  int status = Entry(
      {program}, host_,
      [&](bool isDebug) {
        return runService(host_, kServiceName, isDebug,
                          [] { return std::make_shared<NoGateway>(); });
      },
      err_);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err_.str(), Usage("no command specified", program_));
  EXPECT_THAT(host_.Events(), IsEmpty());
}

TEST_F(CommandLineTest, DebugRunsInTheConsole) {
  EXPECT_EQ(Run({"debug"}), 0);
  EXPECT_EQ(Run({"DeBuG", "extra"}), 0);
  EXPECT_THAT(runs_, ElementsAre(true, true));
}

// "resend" runs the resend it is given, in the console, with or without a
// service; a failure ends with status 1 and is logged.
TEST_F(CommandLineTest, ResendMovesRejectedMessagesBack) {
  struct Case {
    std::pair<int, errs::Error> outcome;
    int status;
  } cases[] = {
      {{3, {}}, 0},
      {{1, errs::Error("rename: Permission denied")}, 1},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<std::string> args = {program_, "Resend"};
    EXPECT_EQ(Entry(
                  args, host_,
                  [&](bool isDebug) {
                    runs_.push_back(isDebug);
                    return errs::Error();
                  },
                  err_, {},
                  [&] {
                    ++calls;
                    return c.outcome;
                  }),
              c.status);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(runs_.empty());
  }
  EXPECT_EQ(Run({"resend"}), 1);  // a program without a spool
}

TEST_F(CommandLineTest, InstallRegistersServiceAndEventSource) {
  EXPECT_EQ(Run({"install"}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_THAT(log_.Lines(), IsEmpty());
  auto info = host_.Info(kServiceName);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exe_path, program_);
  EXPECT_EQ(info->config.display_name, "Kelvora HL7 Socket Service");
  EXPECT_TRUE(info->config.auto_start);
  EXPECT_EQ(info->config.description, kDescription);
  // Restarted after a failure as the Linux unit is.
  using std::chrono::milliseconds;
  EXPECT_THAT(
      info->config.restart_after,
      ElementsAre(milliseconds(5000), milliseconds(5000), milliseconds(30000)));
  EXPECT_EQ(info->config.reset_failures_after, std::chrono::hours(24));
  EXPECT_EQ(info->status.state, State::kStopped);
  auto source = host_.Source(kServiceName);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->message_file, "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_TRUE(source->expandable);
  EXPECT_EQ(source->event_types, 7u);
  EXPECT_EQ(host_.OpenHandles(), 0);
}

// The service runs under its own account unless install is told to keep
// the system's; any other account is a usage error that installs nothing.
TEST_F(CommandLineTest, InstallChoosesTheServiceAccount) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::optional<platform::Account> account;  // none: nothing installed
  } cases[] = {
      {{"install"}, 0, platform::Account::kOwn},
      {{"install", "--account", "LocalSystem"}, 0, platform::Account::kSystem},
      {{"install", "--account=localsystem"}, 0, platform::Account::kSystem},
      {{"install", "--account", "NT SERVICE\\kv_hl7socket"},
       0,
       platform::Account::kOwn},
      {{"install", "--account", "NT AUTHORITY\\NetworkService"}, 2, {}},
      {{"install", "--account"}, 2, {}},
      {{"install", "now"}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    err_.str("");
    EXPECT_EQ(Run(c.args), c.status);
    auto info = host_.Info(kServiceName);
    ASSERT_EQ(info.has_value(), c.account.has_value()) << err_.str();
    if (!info) {
      EXPECT_THAT(err_.str(), HasSubstr("usage:"));
      continue;
    }
    EXPECT_EQ(info->config.account, *c.account);
    ASSERT_EQ(Run({"remove"}), 0);
  }
}

// A data directory the operator chose is recorded in the service
// definition, so the service started later uses it too.
TEST_F(CommandLineTest, InstallRecordsTheChosenDataDirectory) {
  EntryOptions more;
  more.dataDir = "/srv/kv data";
  std::vector<std::string> args = {program_, "install"};
  ASSERT_EQ(
      Entry(
          args, host_, [](bool) { return errs::Error(); }, err_, {}, {}, more),
      0);
  auto info = host_.Info(kServiceName);
  ASSERT_TRUE(info);
  EXPECT_THAT(info->config.arguments, ElementsAre("--data", "/srv/kv data"));
  EXPECT_EQ(info->config.data_dir, "/srv/kv data");
}

// "status" hands the words after it to the status and ends with its
// status; a program without one reports unknown (3).
TEST_F(CommandLineTest, StatusEndsWithTheStatusOfTheCheck) {
  std::vector<std::string> seen;
  EntryOptions more;
  more.status = [&](const std::vector<std::string>& words) {
    seen = words;
    return 2;
  };
  std::vector<std::string> args = {program_, "STATUS", "--json"};
  EXPECT_EQ(
      Entry(
          args, host_, [](bool) { return errs::Error(); }, err_, {}, {}, more),
      2);
  EXPECT_THAT(seen, ElementsAre("--json"));
  EXPECT_EQ(Run({"status"}), 3);
  EXPECT_TRUE(runs_.empty());
}

// A manager that cannot register a service again refuses the second
// install. The installer runs install and remove where no one reads their
// output: the reason is an error event too.
TEST_F(CommandLineTest, InstallTwiceFailsWhereTheManagerCannotUpdate) {
  ASSERT_EQ(Run({"install"}), 0);
  EXPECT_EQ(Run({"install"}), 1);
  const std::string why = Why("install", "service kv_hl7socket already exists");
  EXPECT_THAT(log_.Lines(), ElementsAre("kqzcmd " + why));
  EXPECT_THAT(host_.Events(),
              ElementsAre(platform::FakeServiceHost::Event{
                  kServiceName, true, kEventCommandFailed, why}));
  EXPECT_EQ(host_.OpenHandles(), 0);
}

// An event-log source left by an earlier install (the service removed by
// hand, say) neither stops install nor outlives remove: remove clears it
// even when the service is gone.
TEST_F(CommandLineTest, ALeftoverEventSourceIsWrittenOverAndRemoved) {
  host_.AddEventSource(kServiceName);
  EXPECT_EQ(Run({"install"}), 0);
  auto source = host_.Source(kServiceName);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->message_file, kEventMessageFile);
  EXPECT_EQ(source->event_types, 7u);
  ASSERT_FALSE(
      host_.Connect().first->OpenService(kServiceName).first->Delete());
  EXPECT_EQ(Run({"remove"}), 1);
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(Failure("remove", "service kv_hl7socket is not installed")));
  EXPECT_FALSE(host_.Source(kServiceName));
  EXPECT_EQ(host_.OpenHandles(), 0);
}

// Each command opens the service for what it does and no more, so that
// rights granted for one of them suffice.
TEST_F(CommandLineTest, CommandsAskOnlyForTheRightsTheyUse) {
  InstallServed();
  ASSERT_EQ(Run({"start"}), 0);
  WaitForState(State::kRunning);
  ASSERT_EQ(Run({"stop"}), 0);
  ASSERT_EQ(Run({"install"}), 1);
  auto info = host_.Info(kServiceName);
  using platform::kAccessControl;
  using platform::kAccessDelete;
  using platform::kAccessQuery;
  using platform::kAccessStart;
  EXPECT_THAT(info->opened_with,
              ElementsAre(kAccessStart, kAccessControl | kAccessQuery,
                          kAccessQuery));  // install again: does it exist?
  ASSERT_EQ(Run({"remove"}), 0);
}

// A refusal of the system says how to get the rights.
TEST_F(CommandLineTest, AccessDeniedSaysToRunElevated) {
  host_.Fail(FakeServiceHost::Op::kConnect,
             errs::Error(errs::Kind::kAccessDenied, "Access is denied."));
  for (std::string verb : {"install", "remove", "start", "stop"}) {
    EXPECT_EQ(Run({verb}), 1);
  }
  for (const std::string& line : log_.Lines()) {
    EXPECT_THAT(line, ::testing::EndsWith(
                          "Access is denied. (run it as an administrator: "
                          "from an elevated command prompt)"));
  }
  EXPECT_EQ(log_.Lines().size(), 4u);
}

TEST_F(CommandLineTest, InstallPassesPlatformErrorsOn) {
  struct Case {
    FakeServiceHost::Op op;
  } cases[] = {{FakeServiceHost::Op::kConnect}, {FakeServiceHost::Op::kCreate}};
  for (const auto& c : cases) {
    FakeServiceHost host;
    host.Fail(c.op, errs::Error("Access is denied."));
    LogCapture log;
    EXPECT_EQ(Entry(
                  {program_, "install"}, host,
                  [](bool) { return errs::Error(); }, err_),
              1);
    EXPECT_THAT(log.Lines(),
                ElementsAre(Failure("install", "Access is denied.")));
    EXPECT_FALSE(host.Source(kServiceName));
  }
}

TEST_F(CommandLineTest, InstallOfAMissingProgramFails) {
  fs::remove(program_);
  EXPECT_EQ(Run({"install"}), 1);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(Failure("install", "stat " + program_ +
                                                 ": No such file or "
                                                 "directory")));
  EXPECT_FALSE(host_.Info(kServiceName));
}

TEST_F(CommandLineTest, ExePathFindsTheProgramFile) {
  fs::create_directories(dir_ / "adir");
  fs::create_directories(dir_ / "both");
  fs::create_directories(dir_ / "both.exe");
  std::ofstream(dir_ / "win.exe") << "";
  const std::string d = dir_.string();
  // Results come with the platform's separator.
  auto in = [&](const char* name) { return (dir_ / name).string(); };
  struct Case {
    std::string argv0;
    std::string path;
    std::string err;
  } cases[] = {
      {d + "/kv_hl7socket", in("kv_hl7socket"), ""},
      {d + "/./adir/../kv_hl7socket", in("kv_hl7socket"), ""},
      {d + "/win", in("win.exe"), ""},
      {d + "/adir", "", in("adir") + " is directory"},
      {d + "/both", "", in("both.exe") + " is directory"},
      {d + "/none", "", "stat " + in("none") + ": No such file or directory"},
      {d + "/none.bin", "",
       "stat " + in("none.bin") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto [path, err] = exePath(c.argv0);
    EXPECT_EQ(path, c.path) << c.argv0;
    EXPECT_EQ(err.text(), c.err) << c.argv0;
  }
}

TEST_F(CommandLineTest, RemoveUnregistersServiceAndEventSource) {
  ASSERT_EQ(Run({"install"}), 0);
  EXPECT_EQ(Run({"REMOVE"}), 0);
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_FALSE(host_.Info(kServiceName));
  EXPECT_FALSE(host_.Source(kServiceName));
  EXPECT_EQ(host_.OpenHandles(), 0);
}

// A running service is asked to stop and waited for: remove succeeds once
// it has stopped, in one go, even when that takes a few status checks; one
// that never stops stays installed.
TEST_F(CommandLineTest, RemoveOfARunningServiceWaitsForItsStop) {
  const WaitOptions wait{std::chrono::milliseconds(300),
                         std::chrono::milliseconds(5)};
  struct Case {
    const char* name;
    int stopped_after_queries;  // 0: never
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"stops while polled", 3, 0, {}},
      {"never stops",
       0,
       1,
       {Failure("remove",
                "service kv_hl7socket must be stopped before it can be "
                "removed")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_EQ(Run({"install"}), 0);
    host_.SetStatus(kServiceName, kRunningHung);
    // Stands in for the service's process, which reports stopped a while
    // after the stop control.
    std::thread stopper([&] {
      if (c.stopped_after_queries == 0) return;
      for (int i = 0; i < 2000; ++i) {
        auto info = host_.Info(kServiceName);
        if (info && info->queries >= c.stopped_after_queries) {
          host_.SetStatus(kServiceName, Status{});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"remove"}, wait), c.status);
    stopper.join();
    EXPECT_EQ(log.Lines(), c.lines);
    auto info = host_.Info(kServiceName);
    if (c.status == 0) {
      EXPECT_FALSE(info);
      EXPECT_FALSE(host_.Source(kServiceName));
      continue;
    }
    ASSERT_TRUE(info);
    EXPECT_THAT(info->controls, ElementsAre(platform::kStop));
    EXPECT_GE(info->queries, 3);  // checked after each pause
    EXPECT_GE(std::chrono::steady_clock::now() - started, wait.timeout);
    // Clean slate for the next case.
    host_.SetStatus(kServiceName, Status{});
    ASSERT_EQ(Run({"remove"}, wait), 0);
  }
}

// The real handler reports stopped only once it has taken the request from
// its queue: remove takes it out of the running state in one go.
TEST_F(CommandLineTest, RemoveOfAServedServiceSucceedsInOneGo) {
  InstallServed();
  EXPECT_EQ(Run({"start"}), 0);
  WaitForState(State::kRunning);
  EXPECT_EQ(Run({"remove"}), 0);
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_FALSE(host_.Info(kServiceName));
  EXPECT_EQ(host_.OpenHandles(), 0);
}

TEST_F(CommandLineTest, RemoveFailures) {
  EXPECT_EQ(Run({"remove"}), 1);  // never installed
  ASSERT_EQ(Run({"install"}), 0);
  host_.Fail(FakeServiceHost::Op::kQuery, errs::Error("denied"));
  EXPECT_EQ(Run({"remove"}), 1);
  host_.Fail(FakeServiceHost::Op::kQuery, {});
  host_.Fail(FakeServiceHost::Op::kDelete, errs::Error("marked for deletion"));
  EXPECT_EQ(Run({"remove"}), 1);
  host_.Fail(FakeServiceHost::Op::kDelete, {});
  ASSERT_EQ(host_.RemoveEventSource(kServiceName), errs::Error());
  EXPECT_EQ(Run({"remove"}), 0);  // the service goes, the source was gone
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(Failure("remove", "service kv_hl7socket is not installed"),
                  Failure("remove", "service kv_hl7socket cannot be queried"),
                  Failure("remove", "marked for deletion")));
  EXPECT_FALSE(host_.Info(kServiceName));
  EXPECT_EQ(host_.OpenHandles(), 0);
}

TEST_F(CommandLineTest, StartDoesNotWaitAndStopWaitsForStopped) {
  InstallServed();
  EXPECT_EQ(Run({"start"}), 0);
  WaitForState(State::kRunning);
  EXPECT_EQ(Run({"stop"}), 0);
  auto info = host_.Info(kServiceName);
  EXPECT_EQ(info->status.state, State::kStopped);
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(host_.OpenHandles(), 0);
}

TEST_F(CommandLineTest, StartFailures) {
  EXPECT_EQ(Run({"start"}), 1);
  ASSERT_EQ(Run({"install"}), 0);
  host_.Fail(FakeServiceHost::Op::kStart, errs::Error("disabled"));
  EXPECT_EQ(Run({"start"}), 1);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(Failure("start",
                                  "could not access service: The specified "
                                  "service does not exist as an installed "
                                  "service."),
                          Failure("start",
                                  "could not start service: "
                                  "disabled")));
}

TEST_F(CommandLineTest, StopTimesOutWhenTheServiceNeverStops) {
  ASSERT_EQ(Run({"install"}), 0);
  host_.SetStatus(kServiceName, kRunningHung);
  const WaitOptions wait{std::chrono::milliseconds(60),
                         std::chrono::milliseconds(10)};
  EXPECT_EQ(Run({"stop"}, wait), 1);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(Failure("stop",
                                  "timeout waiting for service to go "
                                  "to state=1")));
  // The state is checked after each pause, not only at the deadline.
  EXPECT_GE(host_.Info(kServiceName)->queries, 2);
}

TEST_F(CommandLineTest, StopFailsWhenTheStatusCannotBeRead) {
  ASSERT_EQ(Run({"install"}), 0);
  host_.SetStatus(kServiceName, kRunningHung);
  host_.Fail(FakeServiceHost::Op::kQuery, errs::Error("gone"));
  const WaitOptions wait{std::chrono::milliseconds(60),
                         std::chrono::milliseconds(1)};
  EXPECT_EQ(Run({"stop"}, wait), 1);
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(Failure("stop", "could not retrieve service status: gone")));
}

}  // namespace
}  // namespace kv_hl7socket
