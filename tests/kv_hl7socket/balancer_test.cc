// Three gateways behind a real load balancer (haproxy in TCP mode, sending
// the PROXY v2 header, checking each gateway's /health), all on loopback,
// each with its own data directory and account on the reference server.
// Senders come from their own loopback addresses: each is admitted and
// logged by its own address, one outside allowedSenders is refused, and a
// connection from the balancer's address without a header is closed. One
// gateway is killed with SIGKILL while two senders stream through the
// balancer; they reconnect and resend, the killed gateway is started again
// on its directory, and every acknowledged message reaches the server. A
// paused gateway lets its senders go and takes no new one until continued.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <set>

#include "kv_hl7socket/ops_process.h"
#include "refserver/refserver.h"

namespace ops_test {
namespace {

using ::testing::HasSubstr;

constexpr int kGateways = 3;

// A connection to 127.0.0.1:port from the loopback address source.
std::unique_ptr<platform::Conn> DialFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return nullptr;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<platform::Conn>(fd);
}

// A message as the gateway spools and uploads it: its last carriage return
// becomes a line feed.
std::string Spooled(const std::string& msg) {
  return msg.substr(0, msg.size() - 1) + "\n";
}

// One message on a connection of its own from source; whether it was
// acknowledged.
bool SendFrom(const char* source, int port, const std::string& id) {
  auto conn = DialFrom(source, port);
  return conn && Exchange(*conn, id, Ms(5000));
}

// A sender streaming from its own address through the balancer: one
// connection, one message at a time; when the connection fails it
// connects again and sends the same message once more. Runs until the
// test names the count.
class Stream {
 public:
  Stream(const char* source, int port, std::string prefix)
      : source_(source), port_(port), prefix_(std::move(prefix)) {}
  bool Run(Ms limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<platform::Conn> conn;
    for (int i = 0; i < count_.load(); ++i) {
      for (;;) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (i >= count_.load()) return true;
        if (!conn && !(conn = DialFrom(source_, port_))) {
          std::this_thread::sleep_for(Ms(20));
          continue;
        }
        if (Exchange(*conn, Id(i), Ms(5000))) break;
        conn.reset();
        reconnects_.fetch_add(1);
      }
      acknowledged_.fetch_add(1);
      std::this_thread::sleep_for(Ms(2));
    }
    return true;
  }
  std::string Id(int i) const { return prefix_ + std::to_string(100000 + i); }
  void Finish(int count) { count_ = count; }
  int acknowledged() const { return acknowledged_.load(); }
  int reconnects() const { return reconnects_.load(); }

 private:
  const char* source_;
  const int port_;
  const std::string prefix_;
  std::atomic<int> count_{std::numeric_limits<int>::max()};
  std::atomic<int> acknowledged_{0}, reconnects_{0};
};

// The body of "GET /health" on 127.0.0.1:port, after its status line's
// code; "" when it does not answer.
std::string Health(int port) {
  const auto deadline = platform::Clock::now() + Ms(5000);
  auto [conn, err] = platform::Dial("127.0.0.1", port, deadline);
  if (err || conn->Write("GET /health HTTP/1.0\r\n\r\n", deadline)) return "";
  std::string reply;
  char buf[4096];
  for (;;) {
    auto [n, rerr] = conn->Read(buf, sizeof buf, deadline);
    if (rerr) break;
    reply.append(buf, n);
  }
  return reply.size() > 12 ? reply.substr(9) : "";
}

class BalancerTest : public OpsTest {
 protected:
  struct Gateway {
    fs::path data;
    int port = 0, metrics = 0;
    pid_t pid = -1;
  };

  void SetUp() override {
    OpsTest::SetUp();
    if (access("/usr/sbin/haproxy", X_OK) != 0) {
      GTEST_SKIP() << "haproxy is not installed";
    }
    refserver::Config config;
    config.domains = {{"d1", "Demo"}};
    for (int i = 0; i < kGateways; ++i) {
      config.accounts.push_back({"gw" + std::to_string(i),
                                 "pass-" + std::to_string(i),
                                 {},
                                 "",
                                 false});
    }
    server_ = std::make_unique<refserver::Server>(config);
    auto [serverPort, err] = server_->Start(0);
    ASSERT_FALSE(err) << err.text();
    for (int i = 0; i < kGateways; ++i) {
      Gateway& g = gw_[i];
      g.data = root_ / ("gw" + std::to_string(i));
      g.port = kv_hl7socket::FreePort();
      g.metrics = kv_hl7socket::FreePort();
      fs::create_directories(g.data / ("port" + std::to_string(g.port)));
      std::ofstream(g.data / "conninfo.json") << Settings(i, serverPort);
      StartGw(i);
    }
    front_ = kv_hl7socket::FreePort();
    std::ofstream cfg(root_ / "haproxy.cfg");
    cfg << "global\n  maxconn 256\n"
           "defaults\n  mode tcp\n  timeout connect 2s\n"
           "  timeout client 30s\n  timeout server 30s\n"
           "  retries 3\n  option redispatch\n"
           "frontend mllp\n  bind 127.0.0.1:"
        << front_
        << "\n  default_backend gateways\n"
           "backend gateways\n  balance roundrobin\n"
           "  option httpchk GET /health\n";
    for (int i = 0; i < kGateways; ++i) {
      cfg << "  server g" << i << " 127.0.0.1:" << gw_[i].port
          << " send-proxy-v2 check port " << gw_[i].metrics
          << " inter 300 fall 2 rise 1\n";
    }
    cfg.close();
    haproxy_ = Start({"-f", (root_ / "haproxy.cfg").string(), "-db"}, "haproxy",
                     "/usr/sbin/haproxy");
    ASSERT_GT(haproxy_, 0);
    ASSERT_TRUE(
        WaitFor([&] { return kv_hl7socket::Accepting(front_); }, Ms(15000)))
        << Err("haproxy");
  }

  // Gateway i's settings: its own account, behind the balancer at
  // 127.0.0.1, taking messages from 127.0.0.5 and 127.0.0.6 only.
  std::string Settings(int i, int serverPort) {
    const std::string port = std::to_string(gw_[i].port);
    return R"({"2faKey": "", "domain": "d1", "host": "127.0.0.1", )"
           R"("logAck": false, "mllpEndBytes": [28, 13], )"
           R"("mllpReplyBytes": [28, 13], "mllpStartBytes": [11], "port": ")" +
           std::to_string(serverPort) +
           R"(", "prefix": "kelvora", "pwd": "pass-)" + std::to_string(i) +
           R"(", "skipAck": false, "useTls": false, "user": "gw)" +
           std::to_string(i) + R"(", "metricsListen": ")" +
           std::to_string(gw_[i].metrics) +
           R"(", "allowedSenders": ["127.0.0.5/32", "127.0.0.6/32"], )"
           R"("mllpProxyProtocol": {")" +
           port + R"(": ["127.0.0.1/32"]}})";
  }

  // Starts gateway i and waits until it reports itself healthy (not by
  // connecting to its port: a connection without a header is logged).
  void StartGw(int i) {
    Gateway& g = gw_[i];
    g.pid = Start({"--data", g.data.string(), "debug"}, Name(i));
    ASSERT_TRUE(WaitFor([&] { return Health(g.metrics).starts_with("200"); },
                        Ms(15000)))
        << Out(Name(i)) << Err(Name(i));
  }
  static std::string Name(int i) { return "gw" + std::to_string(i); }
  // Everything gateway i logged.
  std::string Log(int i) { return Out(Name(i)) + Err(Name(i)); }

  std::unique_ptr<refserver::Server> server_;
  std::array<Gateway, kGateways> gw_;
  int front_ = 0;
  pid_t haproxy_ = -1;
};

TEST_F(BalancerTest, SendersThroughTheBalancerByTheirOwnAddresses) {
  // Each on a connection of its own, so round robin spreads them.
  for (int i = 0; i < 3 * kGateways; ++i) {
    const char* source = i % 2 ? "127.0.0.6" : "127.0.0.5";
    EXPECT_TRUE(SendFrom(source, front_, "S" + std::to_string(i))) << i;
  }
  for (int i = 0; i < kGateways; ++i) {
    EXPECT_THAT(Log(i), HasSubstr("through balancer 127.0.0.1")) << Log(i);
    EXPECT_THAT(Log(i), ::testing::ContainsRegex(
                            "from 127\\.0\\.0\\.[56] through balancer"));
  }
  // A sender outside allowedSenders gets no acknowledgement, whichever
  // gateway the balancer chose; that one names it.
  EXPECT_FALSE(SendFrom("127.0.0.7", front_, "R1"));
  EXPECT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < kGateways; ++i) {
          if (Log(i).find("Sender 127.0.0.7 not in allowedSenders") !=
              std::string::npos) {
            return true;
          }
        }
        return false;
      },
      Ms(10000)));
  // The balancer's address without a header: closed unanswered.
  EXPECT_FALSE(SendFrom("127.0.0.1", gw_[0].port, "N1"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return Log(0).find(
                   "mlprx1 Connection from balancer 127.0.0.1 "
                   "closed: no PROXY header") != std::string::npos;
      },
      Ms(10000)))
      << Log(0);
  // Every acknowledged message reaches the server.
  EXPECT_TRUE(
      WaitFor([&] { return server_->StoredMessages().size() == 3 * kGateways; },
              Ms(20000)));
}

TEST_F(BalancerTest, KilledGatewayLosesNoAcknowledgedMessage) {
  // The uploads run behind the senders, so the killed gateway holds
  // messages it acknowledged and had not yet uploaded.
  server_->AddFault(
      refserver::Fault::Delay("HL7_Socket_Document_Add", 0, Ms(15)));
  std::array<Stream, 2> streams = {Stream("127.0.0.5", front_, "KA"),
                                   Stream("127.0.0.6", front_, "KB")};
  std::array<std::atomic<bool>, 2> finished{};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] { finished[s] = streams[s].Run(Ms(60000)); });
  }
  struct Joiner {
    std::array<Stream, 2>& streams;
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& s : streams) s.Finish(0);
      for (auto& t : threads) t.join();
    }
  } joiner{streams, threads};
  ASSERT_TRUE(WaitFor(
      [&] {
        return streams[0].acknowledged() >= 100 &&
               streams[1].acknowledged() >= 100;
      },
      Ms(30000)));
  // A gateway that serves one of the streams (a persistent connection
  // stays on the gateway the balancer chose for it).
  int victim = -1;
  for (int i = 0; i < kGateways && victim < 0; ++i) {
    if (Log(i).find("through balancer") != std::string::npos) victim = i;
  }
  ASSERT_GE(victim, 0);
  kill(gw_[victim].pid, SIGKILL);
  waitpid(gw_[victim].pid, nullptr, 0);
  std::erase(pids_, gw_[victim].pid);

  // The streams go on through the others.
  const int a0 = streams[0].acknowledged(), b0 = streams[1].acknowledged();
  ASSERT_TRUE(WaitFor(
      [&] {
        return streams[0].acknowledged() >= a0 + 100 &&
               streams[1].acknowledged() >= b0 + 100;
      },
      Ms(30000)));
  std::array<int, 2> counts;
  for (int s = 0; s < 2; ++s) {
    counts[s] = streams[s].acknowledged() + 20;
    streams[s].Finish(counts[s]);
  }
  for (auto& t : threads) t.join();
  threads.clear();
  ASSERT_TRUE(finished[0] && finished[1]);
  EXPECT_GE(streams[0].reconnects() + streams[1].reconnects(), 1);

  // Started again on its directory, it uploads what it acknowledged.
  StartGw(victim);
  std::map<std::string, int> copies;
  auto missing = [&] {
    copies.clear();
    for (const auto& m : server_->StoredMessages()) ++copies[m.bytes];
    int n = 0;
    for (int s = 0; s < 2; ++s) {
      for (int i = 0; i < counts[s]; ++i) {
        n += !copies.contains(Spooled(Message(streams[s].Id(i))));
      }
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return missing() == 0; }, Ms(30000)))
      << missing() << " missing\n"
      << Log(victim);
  int extra = 0;
  for (const auto& [bytes, n] : copies) extra += n - 1;
  // At most the message each stream had in flight at the kill, and the one
  // the killed gateway was uploading, come twice.
  EXPECT_LE(extra, 3);
  std::cout << "duplicates: " << extra << ", reconnects: "
            << streams[0].reconnects() + streams[1].reconnects() << "\n";
}

// A paused gateway: its health check fails, its port refuses new
// connections, each of its connections is closed once its message is
// answered (the sender goes on through another gateway), status says so,
// its uploader goes on; "continue" opens it again.
TEST_F(BalancerTest, PausedGatewayFinishesItsOwnAndTakesNoNewConnection) {
  Stream stream("127.0.0.5", front_, "PA");
  std::atomic<bool> finished{false};
  std::thread thread([&] { finished = stream.Run(Ms(60000)); });
  struct Joiner {
    Stream& s;
    std::thread& t;
    ~Joiner() {
      s.Finish(0);
      if (t.joinable()) t.join();
    }
  } joiner{stream, thread};
  ASSERT_TRUE(WaitFor([&] { return stream.acknowledged() >= 50; }, Ms(30000)));
  int paused = -1;
  for (int i = 0; i < kGateways && paused < 0; ++i) {
    if (Log(i).find("through balancer") != std::string::npos) paused = i;
  }
  ASSERT_GE(paused, 0);
  const Gateway& g = gw_[paused];
  ASSERT_EQ(Run({"--data", g.data.string(), "pause"}, "pause"), 0)
      << Err("pause");
  EXPECT_TRUE(
      WaitFor([&] { return Health(g.metrics).starts_with("503"); }, Ms(10000)));
  EXPECT_THAT(Health(g.metrics), HasSubstr("draining"));
  // Its sender was let go after an answered message, and goes on elsewhere.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Log(paused).find("paused, closing socket") != std::string::npos;
      },
      Ms(10000)))
      << Log(paused);
  const int before = stream.acknowledged();
  EXPECT_TRUE(
      WaitFor([&] { return stream.acknowledged() >= before + 50; }, Ms(30000)));
  EXPECT_FALSE(kv_hl7socket::Accepting(g.port));
  EXPECT_EQ(Run({"--data", g.data.string(), "status"}, "status"), 0)
      << Out("status");
  EXPECT_THAT(Out("status"), HasSubstr("paused"));

  ASSERT_EQ(Run({"--data", g.data.string(), "continue"}, "continue"), 0)
      << Err("continue");
  EXPECT_TRUE(
      WaitFor([&] { return Health(g.metrics).starts_with("200"); }, Ms(10000)))
      << Health(g.metrics);
  EXPECT_TRUE(kv_hl7socket::Accepting(g.port));

  const int count = stream.acknowledged() + 10;
  stream.Finish(count);
  thread.join();
  ASSERT_TRUE(finished);
  EXPECT_GE(stream.reconnects(), 1);
  auto missing = [&] {
    std::set<std::string> stored;
    for (const auto& m : server_->StoredMessages()) stored.insert(m.bytes);
    int n = 0;
    for (int i = 0; i < count; ++i) {
      n += !stored.contains(Spooled(Message(stream.Id(i))));
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return missing() == 0; }, Ms(30000)))
      << missing() << " missing";
}

}  // namespace
}  // namespace ops_test
