// A port behind a load balancer: the balancer's header parsed from bytes
// (whole and cut into reads), read off a real socket without taking the
// sender's bytes after it, a listener that admits by the sender the header
// names, the health a balancer asks for, and a pause that drains the port.
#include <gtest/gtest.h>

#include <thread>

#include "intake/proxy_header.h"
#include "intake/proxy_intake.h"
#include "intake_fixture.h"
#include "runtime/metrics/health.h"
#include "test_util/fake_clock_env.h"

namespace intake {
namespace {

using namespace intake_test;

const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version and command, family, then body.
std::string V2(uint8_t verCmd, uint8_t family, const std::string& body) {
  std::string h = kSig;
  h += static_cast<char>(verCmd);
  h += static_cast<char>(family);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}
// 127.0.0.5:40000 -> 127.0.0.1:5932
const std::string kV4Body =
    Bytes({127, 0, 0, 5, 127, 0, 0, 1, 0x9c, 0x40, 0x17, 0x2c});
// 2001:db8::1:0:0:1 port 1 -> ::1 port 2
const std::string kV6Body =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1,  //
           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
           0,    1,    0,    2});

struct Valid {
  const char* name;
  std::string bytes;
  int version;
  bool local;
  const char* source;
  int sourcePort;
  const char* destination;
  int destinationPort;
};

std::vector<Valid> ValidHeaders() {
  const std::string full6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  return {
      {"v1 tcp4", "PROXY TCP4 127.0.0.5 127.0.0.1 40000 5932\r\n", 1, false,
       "127.0.0.5", 40000, "127.0.0.1", 5932},
      {"v1 tcp6", "PROXY TCP6 2001:DB8:0::7 ::1 0 65535\r\n", 1, false,
       "2001:db8::7", 0, "::1", 65535},
      {"v1 tcp6 mapped", "PROXY TCP6 ::ffff:10.1.2.3 ::1 7 8\r\n", 1, false,
       "10.1.2.3", 7, "::1", 8},
      {"v1 longest", "PROXY TCP6 " + full6 + " " + full6 + " 65535 65535\r\n",
       1, false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v1 unknown", "PROXY UNKNOWN\r\n", 1, true, "", 0, "", 0},
      {"v1 unknown with addresses", "PROXY UNKNOWN ::1 ::1 1 2\r\n", 1, true,
       "", 0, "", 0},
      {"v2 tcp4", V2(0x21, 0x11, kV4Body), 2, false, "127.0.0.5", 40000,
       "127.0.0.1", 5932},
      {"v2 tcp6", V2(0x21, 0x21, kV6Body), 2, false, "2001:db8::1:0:0:1", 1,
       "::1", 2},
      {"v2 tcp4 with extensions",
       V2(0x21, 0x11,
          kV4Body + Bytes({0x01, 0, 2}) + "h2" + std::string(40, 0)),
       2, false, "127.0.0.5", 40000, "127.0.0.1", 5932},
      {"v2 local", V2(0x20, 0x00, ""), 2, true, "", 0, "", 0},
      {"v2 local with addresses", V2(0x20, 0x11, kV4Body), 2, true, "", 0, "",
       0},
  };
}

TEST(ProxyHeader, ParsesValidHeadersWholeAndInPieces) {
  const std::string frame = Frame(SampleMsg("P1", "\r"));
  for (const Valid& c : ValidHeaders()) {
    SCOPED_TRACE(c.name);
    // The sender's bytes after the header are not part of it.
    ProxyParse p = ParseProxyHeader(c.bytes + frame);
    ASSERT_EQ(p.status, ProxyParse::kHeader) << p.error;
    EXPECT_EQ(p.size, c.bytes.size());
    EXPECT_EQ(p.header.version, c.version);
    EXPECT_EQ(p.header.local, c.local);
    EXPECT_EQ(p.header.source, c.source);
    EXPECT_EQ(p.header.sourcePort, c.sourcePort);
    EXPECT_EQ(p.header.destination, c.destination);
    EXPECT_EQ(p.header.destinationPort, c.destinationPort);
    // Every shorter prefix asks for more, and never for a byte past the
    // header: a reader that reads what is asked leaves the frame unread.
    for (size_t k = 0; k < c.bytes.size(); ++k) {
      ProxyParse part =
          ParseProxyHeader(std::string_view(c.bytes).substr(0, k));
      ASSERT_EQ(part.status, ProxyParse::kNeedMore) << "prefix " << k;
      EXPECT_GE(part.more, 1u);
      EXPECT_LE(k + part.more, c.bytes.size()) << "prefix " << k;
    }
  }
}

TEST(ProxyHeader, RefusesInvalidHeaders) {
  struct Invalid {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Invalid cases[] = {
      {"mllp frame", Frame(SampleMsg("X", "\r")), "no PROXY header"},
      {"http", "GET /health HTTP/1.0\r\n\r\n", "no PROXY header"},
      {"lower case", "proxy TCP4 127.0.0.5 127.0.0.1 1 2\r\n",
       "no PROXY header"},
      {"v1 udp", "PROXY UDP4 127.0.0.5 127.0.0.1 1 2\r\n", "not supported"},
      {"v1 fields missing", "PROXY TCP4 127.0.0.5 127.0.0.1 1\r\n",
       "malformed"},
      {"v1 double space", "PROXY TCP4 127.0.0.5  127.0.0.1 1 2\r\n",
       "malformed"},
      {"v1 ipv6 as tcp4", "PROXY TCP4 ::1 ::1 1 2\r\n", "address malformed"},
      {"v1 ipv4 as tcp6", "PROXY TCP6 127.0.0.1 127.0.0.1 1 2\r\n",
       "address malformed"},
      {"v1 name", "PROXY TCP4 localhost 127.0.0.1 1 2\r\n",
       "address malformed"},
      {"v1 port too big", "PROXY TCP4 127.0.0.5 127.0.0.1 65536 2\r\n",
       "port malformed"},
      {"v1 port leading zero", "PROXY TCP4 127.0.0.5 127.0.0.1 01 2\r\n",
       "port malformed"},
      {"v1 line feed alone", "PROXY TCP4 127.0.0.5 127.0.0.1 1 2\n", "CRLF"},
      {"v1 no end", "PROXY TCP4 " + std::string(120, '1'), "oversized"},
      {"v2 version 1", V2(0x11, 0x11, kV4Body), "version not supported"},
      {"v2 command 2", V2(0x22, 0x11, kV4Body), "command not supported"},
      {"v2 udp", V2(0x21, 0x12, kV4Body), "family not supported"},
      {"v2 unix", V2(0x21, 0x31, std::string(216, 'u')),
       "family not supported"},
      {"v2 unspec proxy", V2(0x21, 0x00, ""), "family not supported"},
      {"v2 tcp4 short", V2(0x21, 0x11, kV4Body.substr(0, 8)), "truncated"},
      {"v2 tcp6 short", V2(0x21, 0x21, kV4Body), "truncated"},
      // Refused from its first 16 bytes: the rest is never waited for.
      {"v2 oversized", V2(0x21, 0x11, std::string(2000, 0)).substr(0, 16),
       "oversized"},
      {"v2 bad signature", "\r\n\r\n\0\r\nQUIX\n" + std::string(8, 0),
       "no PROXY header"},
  };
  for (const Invalid& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyParse p = ParseProxyHeader(c.bytes);
    ASSERT_EQ(p.status, ProxyParse::kBad);
    EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
  }
}

// The balancer writes its header in pieces, then the sender's frame right
// behind it: the header is read, and the frame is left for the reader.
TEST(ProxyHeader, ReadOffASocketLeavesTheSendersBytes) {
  const std::string frame = Frame(SampleMsg("S1", "\r"));
  for (const std::string& header :
       {std::string("PROXY TCP4 127.0.0.5 127.0.0.1 40000 5932\r\n"),
        V2(0x21, 0x11, kV4Body)}) {
    ConnPair pair = MakeConnPair();
    std::thread balancer([&] {
      const auto deadline = platform::Clock::now() + 5s;
      pair.client->Write(header.substr(0, 3), deadline);
      std::this_thread::sleep_for(30ms);
      pair.client->Write(header.substr(3, 11), deadline);
      std::this_thread::sleep_for(30ms);
      pair.client->Write(header.substr(14) + frame, deadline);
    });
    auto [h, err] = ReadProxyHeader(*pair.server, platform::Clock::now() + 10s);
    balancer.join();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(h.source, "127.0.0.5");
    pair.client->Shutdown();
    EXPECT_EQ(ReadAll(*pair.server), frame);
  }
}

TEST(ProxyHeader, ReadOffASocketFailsOnEndAndTimeout) {
  ConnPair ended = MakeConnPair();
  ended.client->Write("PROXY TCP4 127.0", platform::Clock::now() + 5s);
  ended.client->Shutdown();
  auto [h1, err1] =
      ReadProxyHeader(*ended.server, platform::Clock::now() + 10s);
  EXPECT_TRUE(platform::IsEof(err1)) << err1.text();
  // A balancer that stalls mid-header is given up at the deadline.
  ConnPair stalled = MakeConnPair();
  stalled.client->Write(kSig.substr(0, 5), platform::Clock::now() + 5s);
  auto [h2, err2] =
      ReadProxyHeader(*stalled.server, platform::Clock::now() + 200ms);
  EXPECT_TRUE(platform::IsTimeout(err2)) << err2.text();
}

TEST(ProxyHeader, BalancersSetting) {
  TempData data;
  EXPECT_FALSE(BalancersOf(*data.settings.Current(), 5932).first);
  ezjson::Map ports;
  ezjson::Array nets;
  nets->push_back(std::string("127.0.0.1/32"));
  (*ports)["5932"] = nets;
  (*ports)["5933"] = ezjson::Array();
  (*ports)["5934"] = std::string("127.0.0.1");
  data.Set(kProxyProtocolKey, ports);
  const settings::Config& config = *data.settings.Current();
  auto [b, err] = BalancersOf(config, 5932);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Allows("127.0.0.1"));
  EXPECT_FALSE(b->Allows("127.0.0.2"));
  EXPECT_TRUE(BalancersOf(config, 5933).first->empty());
  EXPECT_FALSE(BalancersOf(config, 5935).first);  // a port without header
  EXPECT_TRUE(BalancersOf(config, 5934).second);
}

class ProxyPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetNow(std::chrono::system_clock::now());
    Balancers({"127.0.0.1/32"});
  }
  void Balancers(std::vector<std::string> nets) {
    ezjson::Array a;
    for (auto& n : nets) a->push_back(n);
    ezjson::Map ports;
    (*ports)["5932"] = a;
    data_.Set(kProxyProtocolKey, ports);
  }
  IntakeOptions Opts() {
    IntakeOptions o = RunningPort::Fast();
    o.env = &clock_;
    return o;
  }
  // Sends prefix, then one message, on a new connection; its reply, or ""
  // when the connection was closed without one.
  std::string Send(int port, const std::string& prefix, const std::string& id) {
    auto c = DialPort(port);
    c->Write(prefix + Frame(SampleMsg(id, "\r")), platform::Clock::now() + 1s);
    auto replies = ReadReplies(*c, 1, 5000ms);
    return replies.empty() ? "" : replies[0];
  }
  static std::string V1(const std::string& source) {
    return "PROXY TCP4 " + source + " 127.0.0.1 40000 5932\r\n";
  }

  LogCapture log_;
  TempData data_;
  Pool pool_;
  test_util::FakeClockEnv clock_;
};

TEST_F(ProxyPortTest, SenderNamedByTheHeaderIsAdmittedAndLogged) {
  ezjson::Array allowed;
  allowed->push_back(std::string("10.1.0.0/16"));
  data_.Set("allowedSenders", allowed);
  RunningPort port(data_, pool_, Opts());
  // The balancer's own address is not in allowedSenders: the senders are.
  EXPECT_EQ(AckControlId(Send(port.port, V1("10.1.2.3"), "A1")), "A1");
  const std::string v2 = V2(
      0x21, 0x11, Bytes({10, 1, 9, 9, 127, 0, 0, 1, 0x9c, 0x40, 0x17, 0x2c}));
  EXPECT_EQ(AckControlId(Send(port.port, v2, "A2")), "A2");
  EXPECT_EQ(port.Spooled().size(), 2u);
  EXPECT_TRUE(log_.Has("from 10.1.2.3 through balancer 127.0.0.1"));
  EXPECT_TRUE(log_.Has("from 10.1.9.9 through balancer 127.0.0.1"));

  EXPECT_EQ(Send(port.port, V1("192.0.2.9"), "R1"), "");
  EXPECT_TRUE(log_.WaitFor("Sender 192.0.2.9 not in allowedSenders"));
  EXPECT_EQ(port.Spooled().size(), 2u);
}

TEST_F(ProxyPortTest, ConnectionsWithoutAValidHeaderAreClosedUnanswered) {
  RunningPort port(data_, pool_, Opts());
  struct Case {
    const char* name;
    std::string prefix;
  };
  const Case cases[] = {
      {"no header", ""},
      {"malformed", "PROXY TCP4 10.1.2.3 127.0.0.1 40000\r\n"},
      {"unix family", V2(0x21, 0x31, std::string(216, 'u'))},
      {"oversized", V2(0x21, 0x11, std::string(4000, 0))},
      // The balancer's health check names no sender: nothing is served.
      {"local", V2(0x20, 0x00, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(port.port, c.prefix, "N1"), "");
  }
  EXPECT_TRUE(port.Spooled().empty());
  // Logged once a minute for the balancer's address, whatever the fault.
  EXPECT_EQ(log_.With("Connection from balancer 127.0.0.1 closed").size(), 1u);
  EXPECT_TRUE(log_.Has("mlprx1"));
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Send(port.port, "", "N2"), "");
  EXPECT_TRUE(log_.WaitFor("no PROXY header"));
}

TEST_F(ProxyPortTest, OnlyListedBalancersMayConnect) {
  Balancers({"127.0.0.2/32"});
  RunningPort port(data_, pool_, Opts());
  EXPECT_EQ(Send(port.port, V1("10.1.2.3"), "U1"), "");
  EXPECT_TRUE(log_.Has("Connection from 127.0.0.1 not from a balancer"));
  // No network: nobody; a malformed entry: nobody, and the reason.
  Balancers({});
  EXPECT_EQ(Send(port.port, V1("10.1.2.3"), "U2"), "");
  Balancers({"127.0.0.1/8"});
  EXPECT_EQ(Send(port.port, V1("10.1.2.3"), "U3"), "");
  EXPECT_TRUE(log_.Has("mllpProxyProtocol not usable"));
  EXPECT_TRUE(port.Spooled().empty());
  // Taken off the list again, the port serves senders directly.
  data_.Erase(kProxyProtocolKey);
  EXPECT_EQ(AckControlId(Send(port.port, "", "D1")), "D1");
}

TEST(PortHealth, VerdictNamesEveryPortThatDoesNotAccept) {
  health::SetPort(7001, health::PortState::kAccepting);
  EXPECT_TRUE(health::Check().healthy) << health::Check().text;
  health::SetPort(7002, health::PortState::kNotStarted);
  health::SetPort(7003, health::PortState::kRefusing, "disk full");
  health::Verdict v = health::Check();
  EXPECT_FALSE(v.healthy);
  EXPECT_EQ(v.text,
            "port 7001: accepting\nport 7002: not started\n"
            "port 7003: refusing (disk full)\n");
  health::SetPort(7002, health::PortState::kAccepting);
  health::SetPort(7003, health::PortState::kAccepting);
  health::SetDraining(true);
  EXPECT_FALSE(health::Check().healthy);
  EXPECT_TRUE(health::Check().text.starts_with("draining"));
  health::SetDraining(false);
  EXPECT_TRUE(health::Check().healthy);
  for (int p : {7001, 7002, 7003}) health::RemovePort(p);
}

// A port whose disk loses what it writes reports itself refusing until a
// message is stored again.
TEST(PortHealth, PortThatCannotStoreIsUnhealthyUntilItStoresAgain) {
  LogCapture log;
  TempData data;
  Pool pool;
  FailingDirSync disk;
  disk.fail = false;
  IntakeOptions o = RunningPort::Fast();
  o.env = &disk;
  data.Set("intakeJournal", false);  // each message's own flush fails
  RunningPort port(data, pool, o);
  disk.fail = true;
  auto sendOne = [&](const std::string& id) {
    auto c = DialPort(port.port);
    c->Write(Frame(SampleMsg(id, "\r")), platform::Clock::now() + 1s);
    auto replies = ReadReplies(*c, 1, 5000ms);
    return replies.empty() ? "" : AckControlId(replies[0]);
  };
  auto port5932 = [] {
    const std::string t = health::Check().text;
    size_t at = t.find("port 5932: ");
    return at == std::string::npos ? "" : t.substr(at, t.find('\n', at) - at);
  };
  // Accepting once its listener runs.
  for (int i = 0; i < 500 && port5932() != "port 5932: accepting"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(port5932(), "port 5932: accepting");
  EXPECT_EQ(sendOne("H1"), "");
  EXPECT_TRUE(
      port5932().starts_with("port 5932: refusing (messages not stored"))
      << port5932();
  disk.fail = false;
  EXPECT_EQ(sendOne("H2"), "H2");
  EXPECT_EQ(port5932(), "port 5932: accepting");
  port.listener->Stop();
  EXPECT_EQ(port5932(), "port 5932: not started (closed)");
}

// Paused, the port refuses new connections and lets each open one go once
// its message is answered; unpaused, it serves again.
TEST(PortPause, AnswersTheMessageInFlightThenClosesAndRefusesNewOnes) {
  LogCapture log;
  TempData data;
  Pool pool;
  RunningPort port(data, pool);
  auto open = DialPort(port.port);
  open->Write(Frame(SampleMsg("B1", "\r")), platform::Clock::now() + 1s);
  ASSERT_EQ(ReadReplies(*open, 1).size(), 1u);

  // A message in flight when the pause comes is answered, then the
  // connection is closed.
  const std::string b2 = Frame(SampleMsg("B2", "\r"));
  open->Write(b2.substr(0, 20), platform::Clock::now() + 1s);
  std::this_thread::sleep_for(50ms);
  port.listener->SetPaused(true);
  open->Write(b2.substr(20), platform::Clock::now() + 1s);
  auto replies = ReadReplies(*open, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(AckControlId(replies[0]), "B2");
  EXPECT_EQ(ReadAll(*open), "");  // closed, nothing more
  EXPECT_TRUE(log.WaitFor("mlpaus Port"));
  EXPECT_TRUE(
      platform::Dial("127.0.0.1", port.port, platform::Clock::now() + 2s)
          .second);
  EXPECT_EQ(port.Spooled().size(), 2u);

  port.listener->SetPaused(false);
  ASSERT_TRUE(log.WaitFor("accepting again"));
  auto next = DialPort(port.port);
  ASSERT_TRUE(next);
  next->Write(Frame(SampleMsg("B3", "\r")), platform::Clock::now() + 1s);
  replies = ReadReplies(*next, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(AckControlId(replies[0]), "B3");
}

}  // namespace
}  // namespace intake
