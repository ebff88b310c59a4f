// The status view without the program: the exit status for a table of
// states, the thresholds read from the settings, the spool counted as it
// lies on disk, and the uploader's state file read back.
#include "ops/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gateway/data_lock.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"
#include "test_util/vanishing_dir_env.h"

namespace ops {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A healthy baseline that each case changes in one way: a running pid, one port and an uploaded
// last pass.
GatewayStatus Running() {
  GatewayStatus s;
  s.gatewayPid = 42;
  s.ports.push_back(PortStatus{5932});
  upload::PassState pass;
  pass.result = upload::kPassUploaded;
  s.lastPass = pass;
  return s;
}

// With default thresholds the cases pin the boundaries: the oldest message warns at 600 s and is
// critical by 3600 s, failed passes warn at 3 and are critical by 30, any rejected message warns,
// a certificate warns under 30 days and is critical at 0 left, and a stopped gateway is critical.
TEST(StatusJudgeTest, ExitStatusForEachState) {
  struct Case {
    const char* name;
    void (*change)(GatewayStatus&);
    Level want;
  } cases[] = {
      {"all well", [](GatewayStatus&) {}, kOk},
      {"no pass yet", [](GatewayStatus& s) { s.lastPass.reset(); }, kOk},
      {"young message",
       [](GatewayStatus& s) { s.ports[0].oldestAgeSeconds = 599; }, kOk},
      {"old message",
       [](GatewayStatus& s) { s.ports[0].oldestAgeSeconds = 600; }, kWarning},
      {"very old message",
       [](GatewayStatus& s) { s.ports[0].oldestAgeSeconds = 3600; }, kCritical},
      {"two failed passes",
       [](GatewayStatus& s) { s.lastPass->failedInARow = 2; }, kOk},
      {"three failed passes",
       [](GatewayStatus& s) { s.lastPass->failedInARow = 3; }, kWarning},
      {"thirty failed passes",
       [](GatewayStatus& s) { s.lastPass->failedInARow = 30; }, kCritical},
      {"rejected messages", [](GatewayStatus& s) { s.ports[0].rejected = 1; },
       kWarning},
      {"not running", [](GatewayStatus& s) { s.gatewayPid.reset(); },
       kCritical},
      {"certificate for 30 days",
       [](GatewayStatus& s) { s.ports[0].tlsCertSecondsLeft = 30 * 86400; },
       kOk},
      {"certificate for 29 days",
       [](GatewayStatus& s) { s.ports[0].tlsCertSecondsLeft = 29 * 86400; },
       kWarning},
      {"certificate ended",
       [](GatewayStatus& s) { s.ports[0].tlsCertSecondsLeft = 0; }, kCritical},
      {"unreadable spool",
       [](GatewayStatus& s) { s.problems.push_back("open: denied"); },
       kUnknown},
      {"unreadable and a warning",
       [](GatewayStatus& s) {
         // A problem makes the level UNKNOWN even when a warning stands beside it.
         s.problems.push_back("open: denied");
         s.ports[0].rejected = 1;
       },
       kUnknown},
      {"unreadable but critical",
       [](GatewayStatus& s) {
         // A critical state still outranks a problem.
         s.problems.push_back("open: denied");
         s.gatewayPid.reset();
       },
       kCritical},
  };
  for (const auto& c : cases) {
    GatewayStatus s = Running();
    c.change(s);
    Verdict v = Judge(s, Thresholds{});
    EXPECT_EQ(v.level, c.want) << c.name;
    // Reasons are listed exactly when the level is not OK.
    EXPECT_EQ(v.reasons.empty(), c.want == kOk) << c.name;
  }
}

// Valid numbers replace the defaults; a string or a 0 keeps the default of 3 or 30 and adds one
// problem naming its key, and those problems make Judge answer UNKNOWN.
TEST(StatusThresholdsTest, SettingsReplaceTheDefaultsAndBadOnesAreUnknown) {
  auto [m, err] = ezjson::Decode(
      R"({"statusOldestWarnSeconds": 60, "statusOldestCriticalSeconds": 120,)"
      R"( "statusFailedPassesWarn": "5", "statusFailedPassesCritical": 0})");
  ASSERT_FALSE(err);
  std::vector<std::string> problems;
  Thresholds t = ThresholdsOf(m, &problems);
  EXPECT_EQ(t.oldestWarnSeconds, 60);
  EXPECT_EQ(t.oldestCriticalSeconds, 120);
  EXPECT_EQ(t.failedPassesWarn, 3);       // a string keeps the default
  EXPECT_EQ(t.failedPassesCritical, 30);  // so does 0
  EXPECT_THAT(problems, ElementsAre(HasSubstr("statusFailedPassesWarn"),
                                    HasSubstr("statusFailedPassesCritical")));
  GatewayStatus s = Running();
  s.problems = problems;
  EXPECT_EQ(Judge(s, t).level, kUnknown);
}

// Sets the modification time through file_clock::from_sys, so Collect, given the same now, sees
// exact ages in seconds.
void Write(const fs::path& p, const std::string& text,
           system_clock::time_point modified) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::last_write_time(p, std::chrono::file_clock::from_sys(modified));
}

// Waiting messages in files/ and resend/ count with their bytes and the
// oldest time; rejected ones apart; temporary files, strays and ports the
// gateway does not serve not at all.
TEST(StatusCollectTest, CountsTheSpoolAsItLies) {
  // In port5932 the two real messages in files/ hold 4 and 2 bytes and the one in resend/ 3,
  // giving 3 waiting and 9 bytes; the resend one, written 500 s ago, sets the oldest age.
  test_util::TempDir tmp("status");
  const fs::path d = tmp.path();
  const auto now = system_clock::now();
  using std::chrono::seconds;
  Write(d / "port5932/files/batch000000001/msg000000001", "aaaa",
        now - seconds(100));
  Write(d / "port5932/files/batch000000002/msg000001001", "bb",
        now - seconds(10));
  // The dot-named .tmp file and the copy with a suffixed name are neither counted nor reported as
  // problems.
  Write(d / "port5932/files/batch000000002/.msg000001002.tmp", "xxxxxx", now);
  Write(d / "port5932/files/batch000000002/msg000001003 - Copy", "x", now);
  Write(d / "port5932/resend/batch000000001/msg000000007", "ccc",
        now - seconds(500));
  Write(d / "port5932/rejected/batch000000001/msg000000008", "dd", now);
  Write(d / "port6000/files/batch000000001/msg000000001", "e", now);
  // A directory without a numeric port is skipped, while port7000 with an empty files/ is listed
  // with zero waiting and no oldest age.
  Write(d / "portx/files/batch000000001/msg000000001", "f", now);
  fs::create_directories(d / "port7000/files");

  GatewayStatus s = Collect(platform::Env::Default(), d, now);
  EXPECT_THAT(s.problems, ElementsAre());
  // Without the data-dir lock or a state file, neither a pid nor a last pass is found.
  EXPECT_FALSE(s.gatewayPid);
  EXPECT_FALSE(s.lastPass);
  ASSERT_EQ(s.ports.size(), 3u);
  EXPECT_EQ(s.ports[0].port, 5932);
  EXPECT_EQ(s.ports[0].waiting, 3);
  EXPECT_EQ(s.ports[0].waitingBytes, 9);
  EXPECT_EQ(s.ports[0].oldestAgeSeconds, 500);
  EXPECT_EQ(s.ports[0].rejected, 1);
  EXPECT_EQ(s.ports[1].port, 6000);
  EXPECT_EQ(s.ports[1].waiting, 1);
  EXPECT_EQ(s.ports[2].port, 7000);
  EXPECT_EQ(s.ports[2].waiting, 0);
  EXPECT_EQ(s.ports[2].oldestAgeSeconds, std::nullopt);

  // A running gateway and its last pass, as the lock and the state file
  // say.
  auto [lock, lockErr] = gateway::LockDataDir(platform::Env::Default(), d);
  // Holding the lock in this process makes Collect report this process's id as the gateway pid.
  ASSERT_FALSE(lockErr);
  upload::PassState pass;
  pass.time = now - seconds(5);
  pass.result = upload::kPassFailed;
  pass.failedInARow = 4;
  pass.signInError = "djfhkn: refused";
  pass.signInErrorTime = pass.time;
  pass.passwordChanged = now - seconds(3600);
  // The state file written here is what the next Collect reads back as lastPass.
  ASSERT_FALSE(upload::WritePassState(platform::Env::Default(), d, pass));
  s = Collect(platform::Env::Default(), d, now);
  EXPECT_EQ(s.gatewayPid, platform::Env::Default()->ProcessId());
  ASSERT_TRUE(s.lastPass);
  EXPECT_EQ(s.lastPass->failedInARow, 4);
  EXPECT_EQ(s.lastPass->signInError, "djfhkn: refused");
  // Times are compared through their Rfc3339 text, so only what that form keeps has to match.
  EXPECT_EQ(upload::Rfc3339(s.lastPass->time), upload::Rfc3339(pass.time));
  // passwordChanged one hour before now gives an age of 3600 s.
  EXPECT_EQ(s.passwordAgeSeconds, 3600);

  const std::string json = JsonText(s, Judge(s, Thresholds{}), d);
  auto [m, err] = ezjson::Decode(json);
  ASSERT_FALSE(err) << json;
  auto [ports, portsErr] = ezjson::GetArrayOfMaps(m, {"ports"});
  ASSERT_FALSE(portsErr) << json;
  ASSERT_EQ(ports.size(), 3u);
  for (const char* key :
       {"port", "waiting", "waitingBytes", "oldestAgeSeconds", "rejected"}) {
    EXPECT_TRUE(ports[0]->contains(key)) << key;
  }
  EXPECT_EQ(ezjson::GetInt(ports[0], {"waitingBytes"}).first, 9);
  EXPECT_EQ(ezjson::GetString(m, {"lastPass", "result"}).first, "failed");
  EXPECT_EQ(ezjson::GetInt(m, {"lastPass", "uploaded"}).first, 0);
  EXPECT_FALSE(ezjson::GetString(m, {"lastPass", "time"}).second);
  // WARNING comes from the rejected message and from 4 failed passes, which lie between the
  // default 3 and 30.
  EXPECT_EQ(ezjson::GetString(m, {"status"}).first, "WARNING");
}

// A batch gone between the listings is empty: no problem (so no UNKNOWN)
// and the batches after it still count.
TEST(StatusCollectTest, ABatchRemovedMeanwhileIsEmpty) {
  // VanishingDirEnv makes batch000000001 disappear between listings; the two batches after it
  // still count, 2 messages of 2 and 1 bytes.
  test_util::TempDir tmp("status");
  const fs::path d = tmp.path();
  const auto now = system_clock::now();
  const fs::path files = d / "port5932/files";
  Write(files / "batch000000001/msg000000001", "aaaa", now);
  Write(files / "batch000000002/msg000001001", "bb", now);
  Write(files / "batch000000003/msg000002001", "c", now);
  test_util::VanishingDirEnv racing(platform::Env::Default(),
                                    files / "batch000000001");
  GatewayStatus s = Collect(&racing, d, now);
  EXPECT_THAT(s.problems, ElementsAre());
  ASSERT_EQ(s.ports.size(), 1u);
  EXPECT_EQ(s.ports[0].waiting, 2);
  EXPECT_EQ(s.ports[0].waitingBytes, 3);
  // No problem is recorded, so the missing batch does not push the level to UNKNOWN.
  EXPECT_NE(Judge(s, Thresholds{}).level, kUnknown);
}

#ifndef _WIN32
// Each TLS port shows when its certificate ends, read from the certificate
// file; one near its end warns, one that cannot be read is a problem.
TEST(StatusTlsTest, EachTlsPortShowsItsCertificateExpiry) {
  test_util::TempDir tmp("status");
  const fs::path d = tmp.path();
  fs::create_directories(d / "port5932/files");
  fs::create_directories(d / "port5933/files");
  fs::create_directories(d / "port6000/files");
  fs::create_directories(d / "tls");
  // The certificate is valid for 10 days, so port 5932 is inside the 30-day warning; 5933 points
  // at files that do not exist and 6000 has no TLS entry.
  auto [out, status] = test_util::RunCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -keyout " +
      (d / "tls/soon.key").string() + " -out " + (d / "tls/soon.pem").string() +
      " -subj /CN=soon -days 10 2>&1");
  ASSERT_EQ(status, 0) << out;
  auto [settings, err] = ezjson::Decode(
      R"({"mllpTls": {"5932": {"certFile": "tls/soon.pem",)"
      R"( "keyFile": "tls/soon.key"},)"
      R"( "5933": {"certFile": "tls/gone.pem", "keyFile": "tls/gone.key"}}})");
  ASSERT_FALSE(err);
  std::ostringstream text, errText;
  RunStatus(platform::Env::Default(), d, settings, {"--json"}, text, errText);
  auto [m, decodeErr] = ezjson::Decode(text.str());
  ASSERT_FALSE(decodeErr) << text.str();
  auto [ports, portsErr] = ezjson::GetArrayOfMaps(m, {"ports"});
  ASSERT_EQ(ports.size(), 3u) << text.str();
  const std::string soon = ezjson::GetString(ports[0], {"tlsCertExpiry"}).first;
  // Only the first 10 characters of the Rfc3339 text, its date part, are compared.
  const std::string year =
      upload::Rfc3339(system_clock::now() + std::chrono::hours(24 * 10))
          .substr(0, 10);
  EXPECT_EQ(soon.substr(0, 10), year) << text.str();
  // The top-level expiry equals port 5932's, the only certificate that could be read.
  EXPECT_EQ(ezjson::GetString(m, {"tlsCertExpiry"}).first, soon);
  EXPECT_TRUE((*ports[1])["tlsCertExpiry"].Is<ezjson::Null>());
  EXPECT_TRUE((*ports[2])["tlsCertExpiry"].Is<ezjson::Null>());
  // The JSON output also carries the reasons: the near end for 5932, and for 5933 a problem naming
  // the missing file.
  EXPECT_THAT(text.str(),
              HasSubstr("port 5932: TLS certificate expires in 9 days"));
  EXPECT_THAT(text.str(), HasSubstr("port 5933 TLS certificate"));
  EXPECT_THAT(text.str(), HasSubstr("gone.pem"));

  std::ostringstream human;
  // Without --json the same view is printed as a line per port, with the expiry date at the end.
  RunStatus(platform::Env::Default(), d, settings, {}, human, errText);
  EXPECT_THAT(human.str(), HasSubstr("port 5932: 0 waiting (0 bytes), 0 "
                                     "rejected, TLS certificate until " +
                                     soon));
}
#endif

TEST(PassStateTest, TimesReadBackAndAGarbledFileIsAnError) {
  // Each time must parse and print back unchanged, including the first instant of the epoch and a
  // leap day.
  for (const char* text : {"1970-01-01T00:00:00Z", "2026-12-17T06:50:00Z",
                           "2000-02-29T23:59:59Z", "2100-03-01T00:00:01Z"}) {
    auto t = upload::ParseRfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(upload::Rfc3339(*t), text);
  }
  // A space in place of T is refused.
  EXPECT_FALSE(upload::ParseRfc3339("2026-12-17 06:50:00"));
  // A pass state whose time is a number, or text that is not JSON, gives an error.
  EXPECT_TRUE(upload::DecodePassState("{\"time\": 5}").second);
  EXPECT_TRUE(upload::DecodePassState("not json").second);
}

}  // namespace
}  // namespace ops
