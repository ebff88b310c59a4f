// "kv_hl7socket status" with the real program, beside a real gateway: the
// exit status for a table of states (a message waiting for two minutes,
// upload passes failing because the account is still the placeholder,
// thresholds from the settings), and the same view once the gateway has
// stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kv_hl7socket/ops_process.h"
#include "support/ezjson/ezjson.h"

namespace ops_test {
namespace {

using ::testing::HasSubstr;

// kIntakeSettings with thresholds added.
std::string WithThresholds(const std::string& keys) {
  std::string s = kIntakeSettings;
  return s.substr(0, s.size() - 1) + ", " + keys + "}";
}

constexpr char kQuiet[] =
    R"("statusOldestWarnSeconds": 600, "statusOldestCriticalSeconds": 3600, )"
    R"("statusFailedPassesWarn": 1000, "statusFailedPassesCritical": 2000)";

TEST_F(OpsTest, StatusExitCodesFollowTheState) {
  Prepare(data_);
  const fs::path msg = data_ / ("port" + std::to_string(port_)) / "files" /
                       "batch000000001" / "msg000000001";
  fs::create_directories(msg.parent_path());
  std::ofstream(msg) << Message("OLD1") << "\n";
  fs::last_write_time(
      msg, fs::file_time_type::clock::now() - std::chrono::seconds(120));
  const std::vector<std::string> data = {"--data", data_.string()};
  pid_t gw = StartGateway(data, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  // Passes every 300 ms fail to sign in with the placeholder account.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto [m, err] = ezjson::Decode(
            kv_hl7socket::ReadFile(data_ / "uploader.state.json"));
        return !err && ezjson::GetInt(m, {"failedInARow"}).first >= 3;
      },
      Ms(10000)));

  struct Case {
    std::string thresholds;
    std::vector<std::string> words;
    int status;
    std::string says;
  } cases[] = {
      {kQuiet, {}, 0, "kv_hl7socket OK"},
      {R"("statusOldestWarnSeconds": 60, "statusFailedPassesWarn": 1000)",
       {},
       1,
       "WARNING: port " + std::to_string(port_) +
           ": oldest waiting message 2 min"},
      {R"("statusOldestCriticalSeconds": 100, "statusFailedPassesWarn": 1000)",
       {"--json"},
       2,
       "\"status\": \"CRITICAL\""},
      {R"("statusFailedPassesWarn": 2, "statusFailedPassesCritical": 1000)",
       {},
       1,
       "upload passes failed in a row"},
      {R"("statusFailedPassesWarn": 1, "statusFailedPassesCritical": 2)",
       {},
       2,
       "upload passes failed in a row"},
      {R"("statusOldestWarnSeconds": "soon", "statusFailedPassesWarn": 1000)",
       {},
       3,
       "UNKNOWN: statusOldestWarnSeconds in conninfo.json"},
      {kQuiet, {"--verbose"}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thresholds);
    std::ofstream(data_ / "conninfo.json") << WithThresholds(c.thresholds);
    std::vector<std::string> words = data;
    words.push_back("status");
    words.insert(words.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(Run(words, "status"), c.status) << Out("status") << Err("status");
    EXPECT_THAT(Out("status"), HasSubstr(c.says));
  }
  // A settings file half edited is unknown, never a fatal error: the
  // gateway runs on with the settings it has.
  std::ofstream(data_ / "conninfo.json") << R"({"user": "gateway", "pwd)";
  EXPECT_EQ(Run({"--data", data_.string(), "status"}, "status"), 3)
      << Out("status") << Err("status");
  EXPECT_THAT(Out("status"),
              HasSubstr("UNKNOWN: " + (data_ / "conninfo.json").string()));
  EXPECT_THAT(Out("status"), HasSubstr("gateway: running (process "));

  std::ofstream(data_ / "conninfo.json") << WithThresholds(kQuiet);
  EXPECT_EQ(Run({"--data", data_.string(), "status"}, "status"), 0);
  EXPECT_THAT(Out("status"), HasSubstr("gateway: running (process " +
                                       std::to_string(gw) + ")"));
  EXPECT_THAT(Out("status"),
              HasSubstr("port " + std::to_string(port_) + ": 1 waiting ("));
  EXPECT_THAT(Out("status"), HasSubstr("last sign-in error: "));

  // Stopped: the spool and the last pass are still there, and no gateway
  // runs is critical.
  EXPECT_EQ(Interrupt(gw), 0);
  EXPECT_EQ(Run({"--data", data_.string(), "status", "--json"}, "status"), 2);
  auto [m, err] = ezjson::Decode(Out("status"));
  ASSERT_FALSE(err) << Out("status");
  EXPECT_EQ(ezjson::GetBool(m, {"running"}).first, false);
  auto [ports, portsErr] = ezjson::GetArrayOfMaps(m, {"ports"});
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ezjson::GetInt(ports[0], {"waiting"}).first, 1);
  EXPECT_GE(ezjson::GetInt(ports[0], {"oldestAgeSeconds"}).first, 120);
  EXPECT_EQ(ezjson::GetString(m, {"lastPass", "result"}).first, "failed");
}

}  // namespace
}  // namespace ops_test
