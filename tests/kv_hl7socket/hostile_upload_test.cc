// The uploader of the real program on a hostile machine: a document server
// that accepts connections and never answers, and a settings file that
// turns read-only while the account's password is being rotated. The
// program runs "debug" with short periods (hostile_main.cc: a pass every
// 300 ms, a request given up after 10 s); the reference server runs in this
// process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "kv_hl7socket/hostile_process.h"
#include "refserver/refserver.h"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr char kSuffix[] = "!#$123ABCabc";

// conninfo.json for the account demo on a server at 127.0.0.1:port;
// extra is more keys, each followed by a comma.
std::string ServerSettings(int port, const std::string& extra = "") {
  return "{" + extra +
         R"("2faKey": "", "domain": "d1", "host": "127.0.0.1", )"
         R"("logAck": false, "mllpEndBytes": [28, 13], )"
         R"("mllpReplyBytes": [28, 13], "mllpStartBytes": [11], "port": ")" +
         std::to_string(port) +
         R"(", "prefix": "kelvora", "pwd": "demo-pass", "skipAck": false, )"
         R"("useTls": false, "user": "demo"})";
}

refserver::Config DemoServer() {
  refserver::Config config;
  config.domains = {{"d1", "Demo"}};
  config.accounts = {{"demo", "demo-pass", {}, "", false}};
  return config;
}

// Accepts TCP connections on loopback and never reads or answers; keeps
// them open until stopped and notes when each came.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    worker_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        times_.push_back(Clock::now());
      }
    });
  }
  ~SilentServer() { Stop(); }

  // Closes the listener and every connection; the port is free after.
  void Stop() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    worker_.join();
    close(fd_);
    fd_ = -1;
    for (int c : conns_) close(c);
  }
  int port() const { return port_; }
  std::vector<Clock::time_point> accepted() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread worker_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<Clock::time_point> times_;
};

// The messages stored on server, as their bytes.
std::multiset<std::string> Stored(const refserver::Server& server) {
  std::multiset<std::string> out;
  for (const auto& m : server.StoredMessages()) out.insert(m.bytes);
  return out;
}

// While the document server takes connections and never answers, the
// gateway goes on acknowledging; an upload pass waits no longer than its
// request time-out and no second pass runs beside it; once a real server
// listens on that port the next pass delivers every message.
TEST_F(HostileTest, SilentDocumentServerIsGivenUpAndTheNextPassDelivers) {
  SilentServer silent;
  Prepare(ServerSettings(silent.port()));
  ASSERT_NO_FATAL_FAILURE(Start());

  std::multiset<std::string> sent;
  Ms slowest{0};
  for (int i = 0; i < 10; ++i) {
    const std::string id = "silent-" + std::to_string(i);
    const auto start = Clock::now();
    Sender s(port_);
    EXPECT_EQ(s.Exchange(Message(id)), id);
    slowest =
        std::max(slowest, std::chrono::duration_cast<Ms>(Clock::now() - start));
    sent.insert(Spooled(Message(id)));
    std::this_thread::sleep_for(400ms);
  }
  // A pass hangs on its first request; the next one connects anew only
  // after the request was given up (10 s).
  ASSERT_TRUE(WaitFor([&] { return silent.accepted().size() >= 2; }, 40s));
  const auto times = silent.accepted();
  const auto gap = std::chrono::duration_cast<Ms>(times[1] - times[0]);
  EXPECT_GE(gap.count(), 9900);
  EXPECT_TRUE(
      WaitFor([&] { return Out().find("djfhkn") != std::string::npos; }, 15s))
      << Out();

  silent.Stop();
  refserver::Server server(DemoServer());
  auto [port, err] = server.Start(silent.port());
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(
      WaitFor([&] { return Stored(server).size() == sent.size(); }, 20s))
      << Out();
  EXPECT_TRUE(Stored(server) == sent);
  EXPECT_TRUE(WaitFor([&] { return SpoolFiles(portDir()).empty(); }, 15s));
  EXPECT_EQ(Stop(), 0);
  std::printf(
      "[ figures  ] silent server: slowest acknowledgement %lld ms; the "
      "hanging pass gave up after %lld ms\n",
      static_cast<long long>(slowest.count()),
      static_cast<long long>(gap.count()));
}

// Message numbers start over once a spool was emptied, so the name of a
// message the server refuses may be taken in rejected/ by an earlier one:
// both are kept, and the messages behind it are still delivered.
TEST_F(HostileTest, ARefusedMessageWhoseNameIsTakenKeepsThePortGoing) {
  refserver::Server server(DemoServer());
  auto [port, err] = server.Start(0);
  ASSERT_FALSE(err) << err.text();
  server.AddFault(
      refserver::Fault::RefuseFile("msg000000001", "Unknown patient"));
  Prepare(ServerSettings(port, R"("rejectAfterPasses": 1, )"));
  const fs::path rejected = portDir() / "rejected";
  const fs::path earlier = rejected / "batch000000001" / "msg000000001";
  fs::create_directories(earlier.parent_path());
  std::ofstream(earlier) << "an earlier refused message";
  ASSERT_NO_FATAL_FAILURE(Start());

  std::multiset<std::string> later;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "reused-" + std::to_string(i);
    Sender s(port_);
    ASSERT_EQ(s.Exchange(Message(id)), id);
    if (i > 0) later.insert(Spooled(Message(id)));
  }
  EXPECT_TRUE(WaitFor([&] { return Stored(server) == later; }, 30s)) << Out();
  EXPECT_EQ(kv_hl7socket::ReadFile(earlier), "an earlier refused message");
  EXPECT_EQ(
      kv_hl7socket::ReadFile(rejected / "batch000000002" / "msg000000001"),
      Spooled(Message("reused-0")));
  EXPECT_EQ(Stop(), 0);
}

class ReadOnlySettingsTest : public HostileTest {
 protected:
  void SetUp() override {
    HostileTest::SetUp();
    auto [port, err] = server_.Start(0);
    ASSERT_FALSE(err) << err.text();
    Prepare(ServerSettings(
        port, R"("pwdSuffix": ")" + std::string(kSuffix) + R"(", )"));
  }
  void TearDown() override {
    HostileTest::TearDown();
    server_.Stop();
  }

  // Sends a message and waits until the server has stored it.
  void Deliver(const std::string& id) {
    Sender s(port_);
    ASSERT_EQ(s.Exchange(Message(id)), id);
    const std::string want = Spooled(Message(id));
    ASSERT_TRUE(WaitFor([&] { return Stored(server_).contains(want); }, 15s))
        << id << " not delivered\n"
        << Out();
  }

  void Restart() {
    ASSERT_EQ(Stop(), 0);
    Start();
  }

  // The password the server holds for demo.
  std::string ServerPassword() { return server_.Password("demo").value_or(""); }
  std::string Settings() { return kv_hl7socket::ReadFile(settings_); }
  std::string SavedPwd() { return "\"pwd\": \"" + ServerPassword() + "\""; }

  refserver::Server server_{DemoServer()};
  fs::path settings_ = data_ / "conninfo.json";
  fs::path pending_ = data_ / "conninfo.pending.json";
};

// The file turns read-only between the gateway writing down the next
// password and the server's reply: the changed password is kept aside,
// serves every later sign-in, across a restart too, and reaches the file
// once it can be written again.
TEST_F(ReadOnlySettingsTest, ReadOnlyDuringTheChangeNeverLocksOut) {
  // The change is held back long enough to make the file read-only after
  // the gateway wrote pwdNext and before it can save the password.
  server_.AddFault(
      refserver::Fault::Delay("ADM_PA_Change_Password", 1, 5000ms));
  ASSERT_NO_FATAL_FAILURE(Start());
  Sender s(port_);
  ASSERT_EQ(s.Exchange(Message("first")), "first");
  ASSERT_TRUE(WaitFor(
      [&] { return Settings().find("pwdNext") != std::string::npos; }, 15s))
      << Out();
  if (std::string err = MakeReadOnly(settings_); !err.empty()) {
    GTEST_SKIP() << "cannot make conninfo.json read-only: " << err;
  }
  ASSERT_TRUE(WaitFor([&] { return ServerPassword() != "demo-pass"; }, 15s));
  const std::string changed = ServerPassword();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pending_); }, 15s)) << Out();
  EXPECT_THAT(Settings(), HasSubstr("\"pwd\": \"demo-pass\""));
  EXPECT_THAT(Settings(), HasSubstr("\"pwdNext\": \"" + changed + "\""));

  Deliver("read-only");
  Restart();
  Deliver("read-only-after-restart");
  EXPECT_EQ(ServerPassword(), changed);  // not rotated while unsaved

  MakeWritable(settings_);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Settings().find(SavedPwd()) != std::string::npos &&
               !fs::exists(pending_);
      },
      10s))
      << Settings();
  Restart();
  Deliver("writable-again");
  EXPECT_TRUE(WaitFor(
      [&] { return Settings().find(SavedPwd()) != std::string::npos; }, 15s));
  EXPECT_EQ(Stop(), 0);
}

// The file is read-only before the rotation is due: the gateway cannot
// write the next password down, so it does not change it (nor try again at
// every pass), and delivers with the one it has; once the file is writable
// the rotation happens (at the latest after an hour; here at the restart)
// and the file holds what the server holds.
TEST_F(ReadOnlySettingsTest, ReadOnlyBeforeTheChangeKeepsThePassword) {
  if (std::string err = MakeReadOnly(settings_); !err.empty()) {
    GTEST_SKIP() << "cannot make conninfo.json read-only: " << err;
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  Deliver("read-only");
  EXPECT_TRUE(
      WaitFor([&] { return Out().find("rtpxwa") != std::string::npos; }, 15s));
  EXPECT_EQ(ServerPassword(), "demo-pass");
  Restart();
  Deliver("read-only-after-restart");
  EXPECT_EQ(ServerPassword(), "demo-pass");

  MakeWritable(settings_);
  Restart();
  Deliver("writable");
  EXPECT_TRUE(WaitFor(
      [&] {
        return ServerPassword() != "demo-pass" &&
               Settings().find(SavedPwd()) != std::string::npos;
      },
      10s))
      << Settings();
  Restart();
  Deliver("writable-after-restart");
  EXPECT_TRUE(WaitFor(
      [&] { return Settings().find(SavedPwd()) != std::string::npos; }, 15s));
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace hostile
