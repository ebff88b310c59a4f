// The gateway as one object: the data directory it lays out, the ports it
// finds (and that the uploader reads alike), what it logs, and its start and
// stop. The listeners take free ports, so only the numbers read from the
// directory names are checked against the log.
#include "gateway/gateway.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "gateway/data_lock.h"
#include "platform/env.h"
#include "platform/line_end.h"
#include "platform/socket.h"
#include "refserver/refserver.h"
#include "runtime/version/version.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace gateway {
namespace {

// How the log file ends its lines on this system.
const std::string kEnd(platform::kTextLineEnd);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The start line names the build after its fixed text.
const std::string kStartLine =
    std::string("uhfjuf Starting kelvora HL7 socket server version ") +
    runtime::Version();

class GatewayTest : public ::testing::Test {
 protected:
  // Tables of cases call TearDown and SetUp for a fresh directory per case.
  void SetUp() override {
    tmp_.emplace("svc");
    dir_ = tmp_->path() / "mllp";
    settings_ =
        std::make_unique<settings::Settings>(settings::SettingsOptions{dir_});
  }
  void TearDown() override {
    service_.reset();
    tmp_.reset();
  }

  GatewayOptions Options() {
    GatewayOptions o;
    o.dataDir = dir_;
    o.startWait = 10s;
    o.stopWait = 10s;
    o.log.flushPeriod = 20ms;
    o.intake.port = 0;  // a free port for every port directory
    o.upload.period = 1h;
    return o;
  }

  // Starts the gateway, which returns once its start-up task runs.
  void StartAndWait() {
    service_ = std::make_unique<Gateway>(*settings_, pool_, Options());
    service_->Start();
    ASSERT_EQ(service_->phase(), Gateway::Phase::kRunning);
  }

  // The lines of the service core in the log files, without date and time,
  // waiting until there are at least want of them.
  std::vector<std::string> CoreLogLines(size_t want) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::error_code ec;
      for (fs::directory_iterator it(dir_ / "logs", ec), end; !ec && it != end;
           it.increment(ec)) {
        std::ifstream in(it->path(), std::ios::binary);
        for (std::string line; std::getline(in, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.size() < 20) continue;
          std::string text = line.substr(20);
          for (const char* tag :
               {"uhfjuf", "uhjdjf", "khfddj", "qvtwzm", "mfnkiu"}) {
            if (text.rfind(tag, 0) == 0) lines.push_back(text);
          }
        }
      }
      if (lines.size() >= want) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  std::vector<std::string> ListeningNames() {
    std::vector<std::string> names;
    for (auto& [path, port] : service_->Listening()) {
      names.push_back(path.filename().string());
      EXPECT_GT(port, 0);
    }
    return names;
  }

  std::optional<test_util::TempDir> tmp_;
  fs::path dir_;
  std::unique_ptr<settings::Settings> settings_;
  intake::Pool pool_;
  std::unique_ptr<Gateway> service_;
};

TEST_F(GatewayTest, FindsPortDirectories) {
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::vector<std::string> listening;
    std::vector<std::string> logged;  // after the start line
  } cases[] = {
      {{}, {}, {"port5932"}, {"mfnkiu listening on port 5932"}},
      {{"port9090", "Port8080", "logs", "other"},
       {},
       {"Port8080", "port9090"},
       {"uhjdjf listening on port 8080", "uhjdjf listening on port 9090"}},
      {{"portal"},
       {},
       {"port5932"},
       {"khfddj Unable to parse number for portal",
        "mfnkiu listening on port 5932"}},
      {{"port0", "port", "portal", "port7001"},
       {},
       {"port7001"},
       {"khfddj Unable to parse number for port",
        "khfddj Unable to parse number for port0",
        "uhjdjf listening on port 7001",
        "khfddj Unable to parse number for portal"}},
      {{"report7000"},
       {"port7000"},
       {"port5932"},
       {"mfnkiu listening on port 5932"}},
      {{"port0x1F90"},
       {},
       {"port5932"},
       {"khfddj Unable to parse number for port0x1F90",
        "mfnkiu listening on port 5932"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.dirs));
    TearDown();
    SetUp();
    for (const auto& d : c.dirs) fs::create_directories(dir_ / d);
    for (const auto& f : c.files) std::ofstream(dir_ / f) << "x";
    StartAndWait();
    EXPECT_THAT(ListeningNames(), ElementsAreArray(c.listening));
    std::vector<std::string> want = {kStartLine};
    want.insert(want.end(), c.logged.begin(), c.logged.end());
    EXPECT_THAT(CoreLogLines(want.size()), ElementsAreArray(want));
    // Every port served has its files, so the uploader reads it.
    for (const auto& name : c.listening) {
      EXPECT_TRUE(fs::is_directory(dir_ / name / "files")) << name;
    }
    EXPECT_EQ(fs::exists(dir_ / "port5932"),
              c.listening == std::vector<std::string>{"port5932"});
  }
}

// One table of directory names drives both the start's choice of ports to
// listen on and the uploader's choice of ports to read: every directory
// listened for is uploaded, on the port its name shows a person. A second
// directory of a port already served is not listened for, but what it
// holds is still uploaded.
TEST_F(GatewayTest, PortNameTableHoldsListenerAndReaderToTheSameAnswers) {
  struct Case {
    std::string dir;
    bool uploaded;
    bool listened;
    std::string logged;
  } cases[] = {
      {"port5932", true, true, "uhjdjf listening on port 5932"},
      {"PORT7001", true, true, "uhjdjf listening on port 7001"},
      {"port0042", true, true, "uhjdjf listening on port 42"},
      {"port0080", true, true, "uhjdjf listening on port 80"},
      {"port80", true, false,
       "qvtwzm Not listening for port80: port 80 is served by port0080"},
      {"port0x1F90", false, false,
       "khfddj Unable to parse number for port0x1F90"},
      {"port8_080", false, false,
       "khfddj Unable to parse number for port8_080"},
      {"port+81", false, false, "khfddj Unable to parse number for port+81"},
      {"port-81", false, false, "khfddj Unable to parse number for port-81"},
      {"port0", false, false, "khfddj Unable to parse number for port0"},
      {"port65536", false, false,
       "khfddj Unable to parse number for port65536"},
      {"portal", false, false, "khfddj Unable to parse number for portal"},
  };
  std::sort(std::begin(cases), std::end(cases),
            [](const Case& a, const Case& b) { return a.dir < b.dir; });
  std::vector<std::string> listened, uploaded;
  std::vector<std::string> logged = {kStartLine};
  for (const auto& c : cases) {
    fs::create_directories(dir_ / c.dir);
    if (c.listened) listened.push_back(c.dir);
    if (c.uploaded) uploaded.push_back(c.dir);
    logged.push_back(c.logged);
  }
  StartAndWait();
  EXPECT_THAT(ListeningNames(), ElementsAreArray(listened));
  EXPECT_THAT(CoreLogLines(logged.size()), ElementsAreArray(logged));

  auto [ports, err] = spool::PortDirs(platform::Env::Default(), dir_);
  ASSERT_FALSE(err) << err.text();
  std::vector<std::string> read;
  for (const auto& p : ports) read.push_back(p.filename().string());
  EXPECT_THAT(read, ElementsAreArray(uploaded));
  for (const auto& name : listened) {
    EXPECT_THAT(read, ::testing::Contains(name));
  }
}

TEST_F(GatewayTest, LogFilesBeginWithTheVersionLine) {
  StartAndWait();
  CoreLogLines(2);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex(
                            "log_[0-9]{4}_[0-9]{2}_[0-9]{2}_log\\.txt"));
  std::ifstream in(dir_ / "logs" / names[0], std::ios::binary);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first + "\n", "Kelvora 6 HL7 Socket Version 9 Log" + kEnd);
}

// Start returns once the start-up task runs and Stop once it has ended:
// neither waits out its limit.
TEST_F(GatewayTest, StartAndStopWaitForTheTaskNotForTheirLimits) {
  GatewayOptions o = Options();
  o.startWait = 1h;
  o.stopWait = 1h;
  service_ = std::make_unique<Gateway>(*settings_, pool_, o);
  service_->Start();
  EXPECT_EQ(service_->phase(), Gateway::Phase::kRunning);
  EXPECT_EQ(service_->Listening().size(), 1u);
  service_->Stop();
  EXPECT_EQ(service_->phase(), Gateway::Phase::kEnded);
}

// The service's process may end right after a stop: the stop itself puts
// what was logged into the file, long before the next flush period.
TEST_F(GatewayTest, StopWritesTheLogFile) {
  GatewayOptions o = Options();
  o.log.flushPeriod = 1h;
  o.stopWait = 0ms;
  service_ = std::make_unique<Gateway>(*settings_, pool_, o);
  service_->Start();
  service_->Stop();
  std::string text;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    std::ifstream in(e.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_THAT(text, HasSubstr(kStartLine + kEnd));
  EXPECT_THAT(text, HasSubstr("mfnkiu listening on port 5932" + kEnd));
}

// A loopback MLLP client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  // Sends one framed message and returns the framed reply.
  std::string Exchange(const std::string& msg) {
    std::string frame = "\x0b" + msg + "\x1c\x0d";
    if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return "";
    std::string reply;
    char c;
    while (recv(fd_, &c, 1, 0) == 1) {
      reply += c;
      if (reply.size() >= 2 && reply.substr(reply.size() - 2) == "\x1c\x0d") {
        break;
      }
    }
    return reply;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A stop closes the listeners first of all, so a gateway started right
// after binds their ports; a connection already served is answered until
// the process ends.
TEST_F(GatewayTest, StopFreesThePortsAndKeepsConnections) {
  StartAndWait();
  auto listening = service_->Listening();
  ASSERT_EQ(listening.size(), 1u);
  const int port = listening[0].second;
  const std::string msg =
      "MSH|^~\\&|LAB|HOSP|GW|HOSP|20240101120000||ADT^A01|MSG0001|P|2.3\r"
      "PID|1||12345||DOE^JANE";
  Client before(port);
  ASSERT_TRUE(before.connected());
  EXPECT_THAT(before.Exchange(msg), HasSubstr("MSA|AA|MSG0001"));
  service_->Stop();
  ASSERT_EQ(service_->phase(), Gateway::Phase::kEnded);

  auto [next, err] = platform::Listener::Open(port);
  EXPECT_FALSE(err) << err.text();
  next.reset();
  EXPECT_THAT(before.Exchange(msg), HasSubstr("MSA|AA|MSG0001"));
  EXPECT_TRUE(fs::exists(dir_ / "port5932" / "files" / "batch000000001" /
                         "msg000000002"));
}

// A port's journal is made (16 MiB on a fresh data directory) after every
// port is bound and before the port listens: meanwhile a client is refused
// at once rather than left waiting for its acknowledgement, and Start
// returns once the port takes clients.
TEST_F(GatewayTest, APortListensOnlyOnceItsJournalIsMade) {
  // Holds the making of the journal's segments until released.
  struct HeldJournal : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::pair<std::unique_ptr<platform::JournalFile>, errs::Error>
    OpenJournalFile(const fs::path& path, uint64_t size) override {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      lock.unlock();
      return EnvWrapper::OpenJournalFile(path, size);
    }
    void Release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool released = false;
  } env(platform::Env::Default());
  GatewayOptions o = Options();
  o.env = &env;
  service_ = std::make_unique<Gateway>(*settings_, pool_, o);
  // Whatever fails below: released, then stopped before env goes.
  struct Ending {
    HeldJournal& env;
    std::unique_ptr<Gateway>& service;
    std::thread starting;
    ~Ending() {
      env.Release();
      if (starting.joinable()) starting.join();
      service.reset();
    }
  } ending{env, service_, std::thread([this] { service_->Start(); })};
  {
    std::unique_lock lock(env.mu);
    ASSERT_TRUE(env.cv.wait_for(lock, 10s, [&] { return env.waiting > 0; }));
  }
  EXPECT_EQ(service_->phase(), Gateway::Phase::kStarting);
  auto listening = service_->Listening();
  ASSERT_EQ(listening.size(), 1u);
  const int port = listening[0].second;
  EXPECT_FALSE(Client(port).connected());

  env.Release();
  ending.starting.join();
  ASSERT_EQ(service_->phase(), Gateway::Phase::kRunning);
  const std::string msg =
      "MSH|^~\\&|LAB|HOSP|GW|HOSP|20240101120000||ADT^A01|MSG0001|P|2.3\r"
      "PID|1||12345||DOE^JANE";
  Client c(port);
  ASSERT_TRUE(c.connected());
  EXPECT_THAT(c.Exchange(msg), HasSubstr("MSA|AA|MSG0001"));
  EXPECT_TRUE(fs::exists(dir_ / "port5932" / "journal" / "checkpoint"));
}

// In the service the process ends as soon as Stop returns. A stop that
// comes while messages are being uploaded (every reply 50 ms late) must let
// the file in flight be saved and deleted first: what is still spooled when
// Stop returns goes again after the restart, so none of it may be on the
// server already, and every message is in one place or the other.
TEST_F(GatewayTest, StopDuringUploadsNeitherDuplicatesNorLoses) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  refserver::Config config;
  config.accounts.push_back({"gateway", "First-pass-1", {}, "", false});
  config.replyDelay = 50ms;
  refserver::Server server(config);
  auto [port, err] = server.Start(0);
  ASSERT_FALSE(err) << err.text();
  test_util::WriteFile(
      dir_ / "conninfo.json",
      "{\"user\": \"gateway\", \"pwd\": \"First-pass-1\", \"domain\": "
      "\"\", \"host\": \"127.0.0.1\", \"port\": \"" +
          std::to_string(port) +
          "\", \"prefix\": \"\", \"useTls\": false, \"2faKey\": \"\", "
          "\"pwdSuffix\": \"!#%123ABCxyz\"}");
  settings_ = std::make_unique<settings::Settings>(
      settings::SettingsOptions{dir_, 0ms});

  const fs::path files = dir_ / "port5932" / "files";
  auto spooled = [&] {
    std::multiset<std::string> out;
    for (const auto& b : fs::directory_iterator(files)) {
      for (const auto& f : fs::directory_iterator(b.path())) {
        out.insert(test_util::ReadFile(f.path()));
      }
    }
    return out;
  };
  auto stored = [&] {
    std::multiset<std::string> out;
    for (const auto& m : server.StoredMessages()) out.insert(m.bytes);
    return out;
  };

  std::set<std::string> sent;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 1; i <= 4; ++i) {
      std::string text = "MSH|^~\\&|LAB|HOSP|GW|HOSP|20240101120000||ADT^A01|" +
                         std::to_string(round) + "-" + std::to_string(i) +
                         "|P|2.3\r";
      char name[64];
      std::snprintf(name, sizeof name, "batch%09d/msg%09d", round + 1, i);
      test_util::WriteFile(files / name, text);
      sent.insert(text);
    }
    const size_t before = server.StoredMessages().size();
    GatewayOptions o = Options();
    o.upload.period = 10ms;
    service_ = std::make_unique<Gateway>(*settings_, pool_, o);
    service_->Start();
    // Stop at different moments of the uploads of this round.
    for (int i = 0; i < 1000 && server.StoredMessages().size() == before; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * (round % 7)));
    service_->Stop();

    std::multiset<std::string> left = spooled(), saved = stored();
    for (const auto& text : left) {
      EXPECT_EQ(saved.count(text), 0u) << "spooled and saved: " << text;
    }
    for (const auto& text : sent) {
      EXPECT_EQ(left.count(text) + saved.count(text), 1u) << text;
    }
    service_.reset();  // tests only: the process would have ended
  }
}

// A clean-up deletes the lock file of the running gateway: the directory's
// own lock still keeps a second one out, and the gateway makes the file
// again, with its process id, so "status" finds it.
TEST_F(GatewayTest, DeletedLockFileIsMadeAgainAndKeepsNoOneIn) {
  GatewayOptions o = Options();
  o.lockCheckEvery = 20ms;
  service_ = std::make_unique<Gateway>(*settings_, pool_, o);
  service_->Start();
  ASSERT_EQ(service_->phase(), Gateway::Phase::kRunning);
  platform::Env* env = platform::Env::Default();
  const fs::path file = dir_ / kLockFileName;
  ASSERT_TRUE(fs::remove(file));
  // Before it is made again and after.
  for (int round = 0; round < 2; ++round) {
    auto [second, err] = LockDataDir(env, dir_);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err.kind(), errs::Kind::kBusy) << err.text();
    if (round == 0) {
      // Made again, with the holder's PID written in (the file exists a
      // moment before its PID is in it).
      for (int i = 0;
           i < 1000 && DataDirHolder(env, dir_).first.value_or(0) <= 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  EXPECT_EQ(DataDirHolder(env, dir_).first, env->ProcessId());
  auto logs = [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
      all += test_util::ReadFile(e.path());
    }
    return all;
  };
  for (int i = 0; i < 500 && logs().find("lkfres") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(logs(), HasSubstr("lkfres lock file kv_hl7socket.lock had been "
                                "deleted; made again"));
  service_->Stop();
  service_.reset();
  // Both locks go with the gateway.
  auto [next, nextErr] = LockDataDir(env, dir_);
  EXPECT_FALSE(nextErr) << nextErr.text();
}

TEST(GatewayDeathTest, DataDirectoryThatCannotBeCreatedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_util::TempDir tmp("svc");
  const fs::path& root = tmp.path();
  std::ofstream(root / "file") << "x";
  EXPECT_EXIT(
      {
        settings::Settings settings(settings::SettingsOptions{root});
        intake::Pool pool;
        GatewayOptions o;
        o.dataDir = root / "file" / "mllp";
        o.startWait = 10s;
        Gateway service(settings, pool, o);
        service.Start();
      },
      ::testing::ExitedWithCode(1), "^kjehn: ");
}

}  // namespace
}  // namespace gateway
