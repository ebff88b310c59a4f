// A message followed by its control ID through the real program: the
// receipt and delivery lines in the daily log, and "trace ID" telling its
// story (delivered, refused by the server, still waiting), with one and
// with several upload sessions. A marker in PID and OBX must reach no log,
// console or trace output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kv_hl7socket/program_process.h"
#include "platform/posix/service_run_command.h"
#include "refserver/refserver.h"
#include "test_util/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv_hl7socket::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kMarker[] = "ZZPATIENTMARKER";

class TraceProcessTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    program_ = root_ / "bin" / "kv_hl7socket";
    fs::copy_file(TRACE_PROGRAM, program_);
    refserver::Config config;
    config.domains = {{"d1", "Demo"}};
    config.accounts = {{"demo", "demo-pass", {}, "", false}};
    server_ = std::make_unique<refserver::Server>(config);
    auto [port, err] = server_->Start(0);
    ASSERT_FALSE(err) << err.text();
    gatewayPort_ = kv_hl7socket::FreePort();
    fs::create_directories(data_ / ("port" + std::to_string(gatewayPort_)));
    std::ofstream(data_ / "conninfo.json")
        << "{\"2faKey\": \"\", \"domain\": \"d1\", \"host\": \"127.0.0.1\", "
           "\"mllpEndBytes\": [28, 13], \"mllpReplyBytes\": [28, 13], "
           "\"mllpStartBytes\": [11], \"port\": \""
        << port
        << "\", \"prefix\": \"kelvora\", \"pwd\": \"demo-pass\", "
           "\"rejectAfterPasses\": 1, \"uploadSessions\": "
        << GetParam()
        << ", \"skipAck\": false, \"useTls\": false, \"user\": \"demo\"}";
    pid_ = kv_hl7socket::SpawnDebug(program_, root_ / "out", root_ / "err");
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 300 && !kv_hl7socket::Accepting(gatewayPort_); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(kv_hl7socket::Accepting(gatewayPort_))
        << ReadFile(root_ / "err");
  }

  void TearDown() override {
    if (pid_ > 0) kv_hl7socket::Interrupt(pid_);
  }

  // Sends one message with control ID id, the marker in its PID and OBX.
  void Send(const std::string& id) {
    const fs::path file = root_ / (id + ".hl7");
    std::ofstream(file, std::ios::binary)
        << "MSH|^~\\&|LABSYS|NORTH_LAB|GW|KV|20240312143002||ORU^R01|" << id
        << "|P|2.5.1\rPID|1||" << kMarker << "||DOE^" << kMarker
        << "\rOBX|1|TX|NOTE||" << kMarker << " free text\r";
    auto [res, err] = platform::RunCommand(
        {"/usr/bin/mllp_send", "--loose", "-f", file.string(), "-p",
         std::to_string(gatewayPort_), "127.0.0.1"});
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(res.exit_status, 0) << res.err;
    EXPECT_THAT(res.out, HasSubstr("MSA|AA|"));
  }

  // "trace id": its exit status, its output in out.
  int Trace(const std::vector<std::string>& words, std::string& out) {
    std::vector<std::string> args = {"trace"};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--data", data_.string()});
    int status =
        kv_hl7socket::RunToEnd(program_, args, root_ / "tout", root_ / "terr");
    out = ReadFile(root_ / "tout") + ReadFile(root_ / "terr");
    traced_ += out;
    return status;
  }

  // Traces id until its story holds every text of want (the log reaches
  // its file within a second, the upload within a pass); the last output.
  std::string TraceUntil(const std::string& id,
                         const std::vector<std::string>& want) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto holdsAll = [&] {
      for (const auto& w : want) {
        if (out.find(w) == std::string::npos) return false;
      }
      return true;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      if (Trace({id}, out) == 0 && holdsAll()) break;
      std::this_thread::sleep_for(200ms);
    }
    return out;
  }

  test_util::TempDir tmp_{"kv_trace"};
  fs::path root_ = tmp_.path(), program_, data_ = root_ / "bin" / "mllp";
  std::unique_ptr<refserver::Server> server_;
  int gatewayPort_ = 0;
  pid_t pid_ = -1;
  std::string traced_;
};

TEST_P(TraceProcessTest, FollowsMessagesByControlId) {
  const std::string port = std::to_string(gatewayPort_);
  // Delivered.
  Send("LAB778201");
  std::string out = TraceUntil("LAB778201", {"delivered:"});
  EXPECT_THAT(out, HasSubstr("received and acknowledged:"));
  EXPECT_THAT(out, HasSubstr("rcvkid Received control ID LAB778201 type "
                             "ORU^R01 from application LABSYS facility "
                             "NORTH_LAB, "));
  EXPECT_THAT(out, HasSubstr("on port " + port + " from 127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("stored as port" + port + "/batch"));
  EXPECT_THAT(out, HasSubstr("dlvkid Delivered port" + port + "/batch"));
  EXPECT_THAT(out,
              HasSubstr("control ID LAB778201: the server saved it as msg"));
  EXPECT_THAT(out, Not(HasSubstr("now:")));

  // Refused by the server and set aside (the names the next messages
  // will have).
  for (int i = 0; i < 20; ++i) {
    server_->AddFault(refserver::Fault::RefuseFile(
        "msg" + std::string(9 - std::to_string(i).size(), '0') +
            std::to_string(i),
        "no such patient"));
  }
  Send("LAB778202");
  out = TraceUntil("LAB778202",
                   {"refused by the server:", "set aside in rejected"});
  EXPECT_THAT(out, HasSubstr("refused by the server:"));
  EXPECT_THAT(out, HasSubstr("control ID LAB778202"));
  EXPECT_THAT(out, HasSubstr("set aside in rejected"));

  // Still waiting: the server is gone.
  server_.reset();
  Send("LAB778203");
  out = TraceUntil("LAB778203", {"waiting in the spool"});
  EXPECT_THAT(out, HasSubstr("received and acknowledged:"));
  EXPECT_THAT(out, HasSubstr("waiting in the spool for upload"));

  // Not found, and usage.
  EXPECT_EQ(Trace({"LAB7782"}, out), 1) << out;
  EXPECT_EQ(Trace({}, out), 2) << out;
  EXPECT_EQ(Trace({"A", "B"}, out), 2) << out;

  EXPECT_EQ(kv_hl7socket::Interrupt(pid_), 0);
  pid_ = -1;
  // No patient data anywhere a person reads.
  std::string logs;
  for (auto& e : fs::directory_iterator(data_ / "logs"))
    logs += ReadFile(e.path());
  EXPECT_THAT(logs, HasSubstr("LAB778203"));
  for (const std::string& text :
       {logs, ReadFile(root_ / "out"), ReadFile(root_ / "err"), traced_}) {
    EXPECT_THAT(text, Not(HasSubstr(kMarker)));
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, TraceProcessTest, ::testing::Values(1, 2));

}  // namespace
