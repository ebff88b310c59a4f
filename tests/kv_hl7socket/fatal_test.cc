// A fatal error of the program reaches the day's log file, with the lines
// logged before it, and the event log, before the process ends.
#include "kv_hl7socket/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "kv_hl7socket/service_handler.h"
#include "platform/env.h"
#include "platform/line_end.h"
#include "runtime/logwriter/log.h"
#include "runtime/logwriter/logwriter.h"
#include "test_util/fake_service_host.h"
#include "test_util/temp_dir.h"

namespace kv_hl7socket {
namespace {

// How the log file ends its lines on this system.
const std::string kEnd(platform::kTextLineEnd);

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string DayFiles(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

class FatalTest : public ::testing::Test {
 protected:
  void TearDown() override { logwriter::SetOutput(nullptr); }

  test_util::TempDir tmp_{"kv_fatal"};
  fs::path logs_ = tmp_.path() / "logs";
  platform::FakeServiceHost host_;
};

// The settings are read before the gateway has a log writer: the line still
// reaches the day's file, which starts with the program's title line.
TEST_F(FatalTest, BeforeTheGatewayRunsTheLineGetsAFileOfItsOwn) {
  ReportFatal(host_, "kv_hl7socket", logs_, "v5kq2n: bad settings");
  const std::string file = DayFiles(logs_);
  EXPECT_THAT(file, StartsWith(std::string(kLogTitle) + " Log" + kEnd));
  EXPECT_THAT(file, ContainsRegex(
                        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] kqzfat Fatal error, "
                        "the program ends: v5kq2n: bad settings" +
                        kEnd));
  EXPECT_THAT(host_.Events(),
              ElementsAre(platform::FakeServiceHost::Event{
                  "kv_hl7socket", true, 1,
                  "kv_hl7socket ended by a fatal error: v5kq2n: bad "
                  "settings"}));
  EXPECT_FALSE(logwriter::HasOutput());
  EXPECT_EQ(host_.OpenHandles(), 0);
}

// The gateway's writer holds the lines of its last flush period in memory:
// they are written out with the fatal line, in order, before the report
// returns.
TEST_F(FatalTest, WhileTheGatewayRunsEarlierLinesAreWrittenOutFirst) {
  logwriter::LogWriterOptions opts;
  opts.flushPeriod = std::chrono::hours(1);
  opts.console = [](std::string_view) {};
  auto writer = logwriter::NewLogWriter(logs_, "log", true, kLogTitle, opts);
  logwriter::SetOutput(writer);
  logwriter::Log("uhfjuf", "Starting kelvora HL7 socket server");
  ReportFatal(host_, "kv_hl7socket", logs_, "hendk: address in use");
  const std::string file = DayFiles(logs_);
  const size_t start = file.find("uhfjuf Starting");
  const size_t fatal = file.find(
      "kqzfat Fatal error, the program ends: "
      "hendk: address in use" +
      kEnd);
  EXPECT_NE(start, std::string::npos) << file;
  EXPECT_NE(fatal, std::string::npos) << file;
  EXPECT_LT(start, fatal);
  ASSERT_EQ(host_.Events().size(), 1u);
  EXPECT_THAT(host_.Events()[0].text, HasSubstr("hendk: address in use"));
}

// Settings that fail to load while the service starts: start pending was
// reported first, and the service is reported stopped with the code of a
// fatal error, so the manager records the failure and its recovery applies.
TEST_F(FatalTest, AServiceEndedByAFatalErrorIsReportedStoppedWithItsCode) {
  struct NoGateway : Gateway {
    void Start() override {}
    void Stop() override {}
  };
  std::vector<platform::Status> before;
  platform::FakeServiceHost::ServiceInfo after;
  std::promise<void> reported;
  host_.SetProgram("kv_hl7socket", [&] {
    runService(host_, "kv_hl7socket", false, [&] {
      before = host_.Info("kv_hl7socket")->reported;
      ReportFatal(host_, "kv_hl7socket", logs_, "v5kq2n: bad settings");
      after = *host_.Info("kv_hl7socket");
      reported.set_value();
      return std::make_shared<NoGateway>();
    });
  });
  auto [m, err] = host_.Connect();
  ASSERT_FALSE(err);
  ASSERT_FALSE(m->CreateService("kv_hl7socket", "/opt/kv/kv", {}).second);
  ASSERT_FALSE(m->OpenService("kv_hl7socket").first->Start());
  ASSERT_EQ(reported.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].state, platform::State::kStartPending);
  EXPECT_EQ(after.status.state, platform::State::kStopped);
  EXPECT_EQ(after.fatal_code, kFatalExitCode);
  EXPECT_THAT(DayFiles(logs_), HasSubstr("v5kq2n: bad settings"));
}

// Outside a service there is nothing to report stopped.
TEST_F(FatalTest, OutsideAServiceNoStopIsReported) {
  ASSERT_FALSE(
      host_.Connect().first->CreateService("kv_hl7socket", "/k", {}).second);
  ReportFatal(host_, "kv_hl7socket", logs_, "kjehn: no room");
  EXPECT_FALSE(host_.Info("kv_hl7socket")->fatal_code);
}

// Only the gateway that holds the data directory writes into its log: a
// gateway refused because another holds it reports on standard error and
// as an event naming its process, a command on standard error alone.
TEST_F(FatalTest, OnlyTheDirectorysGatewayWritesTheLogFile) {
  const std::string pid = std::to_string(platform::Env::Default()->ProcessId());
  struct Case {
    FatalReach reach;
    std::vector<std::string> events;
  } cases[] = {
      {FatalReach::kNotOurLog,
       {"kv_hl7socket (process " + pid +
        ") ended by a fatal error: kdlkbs: in use"}},
      {FatalReach::kStandardError, {}},
  };
  for (const Case& c : cases) {
    platform::FakeServiceHost host;
    ReportFatal(host, "kv_hl7socket", logs_, "kdlkbs: in use", c.reach);
    EXPECT_FALSE(fs::exists(logs_));
    std::vector<std::string> events;
    for (const auto& e : host.Events()) events.push_back(e.text);
    EXPECT_EQ(events, c.events);
  }
}

// The event log out of reach does not keep the reason from the file.
TEST_F(FatalTest, NoEventLogStillLeavesTheLineInTheFile) {
  host_.Fail(platform::FakeServiceHost::Op::kOpenEventLog,
             errs::Error("access denied"));
  ReportFatal(host_, "kv_hl7socket", logs_, "kjehn: no room");
  EXPECT_THAT(DayFiles(logs_), HasSubstr("kqzfat Fatal error, the program "
                                         "ends: kjehn: no room"));
  EXPECT_TRUE(host_.Events().empty());
}

}  // namespace
}  // namespace kv_hl7socket
