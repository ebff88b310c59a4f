// Where the gateway listens and whom it serves: the network parser, the
// allow-list of senders over real loopback connections, and the listen
// address.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "intake/networks.h"
#include "intake/port_security.h"
#include "intake_fixture.h"
#include "test_util/fake_clock_env.h"

namespace intake {
namespace {

using namespace intake_test;

ezjson::Array StringArray(std::vector<std::string> items) {
  ezjson::Array a;
  for (auto& s : items) a->push_back(s);
  return a;
}

TEST(Networks, ParseAndMatch) {
  struct Case {
    const char* network;
    const char* inside;   // an address in the network; "" for none
    const char* outside;  // an address not in it; "" for none
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", "11.0.0.1"},
      {"192.168.1.0/24", "192.168.1.200", "192.168.2.1"},
      {"192.168.1.7", "192.168.1.7", "192.168.1.8"},
      {"192.168.1.6/31", "192.168.1.7", "192.168.1.8"},
      {"0.0.0.0/0", "203.0.113.9", "2001:db8::1"},
      {"127.0.0.1/32", "127.0.0.1", "127.0.0.2"},
      {"::1", "::1", "::2"},
      {"::/0", "2001:db8::1", ""},
      {"fd00::/8", "fdab:1::7", "fe80::1"},
      {"2001:db8:0:1::/64", "2001:db8:0:1:ffff::1", "2001:db8:0:2::1"},
      {"2001:DB8::/32", "2001:db8:ffff::", "2001:db9::"},
      // An IPv4 network matches the IPv4-mapped form a dual-stack socket
      // may report, and the other way round.
      {"10.1.0.0/16", "::ffff:10.1.2.3", "::ffff:10.2.0.1"},
      {"::ffff:10.1.0.0/112", "10.1.9.9", "10.2.0.1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:9"},
      {"1::8", "1:0:0:0:0:0:0:8", "1::9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    auto [net, err] = ParseNetwork(c.network);
    ASSERT_FALSE(err) << err.text();
    if (*c.inside) {
      auto a = ParseIpAddress(c.inside);
      ASSERT_TRUE(a) << c.inside;
      EXPECT_TRUE(InNetwork(net, *a)) << c.inside;
    }
    if (*c.outside) {
      auto a = ParseIpAddress(c.outside);
      ASSERT_TRUE(a) << c.outside;
      EXPECT_FALSE(InNetwork(net, *a)) << c.outside;
    }
  }
}

TEST(Networks, RefusesMalformed) {
  for (const char* text :
       {"",           "10.0.0.0/33", "10.0.0.0/-1",       "10.0.0.0/",
        "10.0.0/8",   "10.0.0.256",  "10.0.0.1.2",        "010.0.0.1",
        "10.0.0.1/8", "::1/129",     "1:2:3:4:5:6:7:8:9", "1::2::3",
        "12345::",    "g::1",        "fe80::1%eth0",      "[::1]",
        "localhost",  "10.0.0.0/8 ", " 10.0.0.0/8",       "1.2.3.4/0x8",
        "::/01"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseNetwork(text).second);
  }
}

TEST(Networks, SenderListAllowsItsNetworksOnly) {
  auto [none, err] = SenderList::Parse({});
  ASSERT_FALSE(err);
  EXPECT_FALSE(none.Allows("203.0.113.1"));  // an empty list: nobody
  auto [some, err2] = SenderList::Parse({"10.0.0.0/8", "fd00::/8"});
  ASSERT_FALSE(err2);
  EXPECT_TRUE(some.Allows("10.1.1.1"));
  EXPECT_TRUE(some.Allows("fd12::3"));
  EXPECT_FALSE(some.Allows("127.0.0.1"));
  EXPECT_FALSE(some.Allows(""));  // an unknown peer is no member
  EXPECT_TRUE(SenderList::Parse({"10.0.0.0/8", "bogus"}).second);
}

TEST(Networks, SenderListAllowsMoreThanAnother) {
  struct Case {
    std::vector<std::string> before, now;
    bool more;
  } cases[] = {
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, false},
      {{"10.0.0.0/8"}, {"10.0.0.0/8", "10.2.3.4"}, false},
      {{"10.1.0.0/16"}, {"10.0.0.0/8"}, true},
      {{"10.0.0.0/8"}, {"10.0.0.0/8", "127.0.0.1"}, true},
      {{"10.0.0.0/8", "fd00::/8"}, {"fd00::/16"}, false},
      {{}, {"127.0.0.1"}, true},
      {{"127.0.0.1"}, {}, false},
      {{"::ffff:10.0.0.0/104"}, {"10.9.0.0/16"}, false},
      {{"10.0.0.0/8"}, {"::/0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.now));
    auto before = SenderList::Parse(c.before).first;
    auto now = SenderList::Parse(c.now).first;
    EXPECT_EQ(now.AllowsMoreThan(before), c.more);
  }
}

class SendersTest : public ::testing::Test {
 protected:
  // Sends one message on a new connection to host; the reply, or "" when
  // the connection was closed without one.
  std::string Send(int port, const std::string& id,
                   const std::string& host = "127.0.0.1") {
    auto [c, err] = platform::Dial(host, port, platform::Clock::now() + 5s);
    if (err) return "dial: " + err.text();
    c->Write(Frame(SampleMsg(id, "\r")), platform::Clock::now() + 1s);
    auto replies = ReadReplies(*c, 1, 2000ms);
    return replies.empty() ? "" : replies[0];
  }

  LogCapture log_;
  TempData data_;
  Pool pool_;
  // Its wall clock is moved by the test while the listener reads it.
  test_util::FakeClockEnv clock_;
  void SetUp() override { clock_.SetNow(std::chrono::system_clock::now()); }
  IntakeOptions Opts() {
    IntakeOptions o = RunningPort::Fast();
    o.env = &clock_;
    return o;
  }
};

TEST_F(SendersTest, SenderOutsideTheListIsClosedAndLoggedOnceAMinute) {
  data_.Set("allowedSenders", StringArray({"10.0.0.0/8", "fd00::/8"}));
  RunningPort port(data_, pool_, Opts());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send(port.port, "R" + std::to_string(i)), "");
  }
  EXPECT_TRUE(port.Spooled().empty());
  EXPECT_EQ(log_.With("127.0.0.1 not in allowedSenders").size(), 1u);
  EXPECT_FALSE(log_.Has("Creating socket"));

  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Send(port.port, "R3"), "");
  EXPECT_EQ(log_.With("127.0.0.1 not in allowedSenders").size(), 2u);

  // A reload that lets loopback in serves the next client.
  data_.Set("allowedSenders", StringArray({"10.0.0.0/8", "127.0.0.0/8"}));
  EXPECT_EQ(AckControlId(Send(port.port, "OK1")), "OK1");
  EXPECT_EQ(port.Spooled().size(), 1u);
}

TEST_F(SendersTest, Ipv6SenderMatchesIpv6Network) {
  data_.Set("allowedSenders", StringArray({"::1/128"}));
  RunningPort port(data_, pool_, Opts());
  EXPECT_EQ(AckControlId(Send(port.port, "V6", "::1")), "V6");
  EXPECT_EQ(Send(port.port, "V4", "127.0.0.1"), "");
  EXPECT_TRUE(log_.Has("127.0.0.1 not in allowedSenders"));
}

TEST_F(SendersTest, MalformedListRefusesEveryone) {
  data_.Set("allowedSenders", StringArray({"127.0.0.0/8", "10.0.0.1/8"}));
  RunningPort port(data_, pool_, Opts());
  EXPECT_EQ(Send(port.port, "X"), "");
  EXPECT_TRUE(log_.Has("allowedSenders not usable"));
  EXPECT_TRUE(log_.Has("10.0.0.1/8"));
}

TEST_F(SendersTest, ListenAddressBindsThatAddressOnly) {
  data_.Set("listenAddress", "127.0.0.1");
  RunningPort port(data_, pool_, Opts());
  EXPECT_EQ(AckControlId(Send(port.port, "L4")), "L4");
  auto [c, err] = platform::Dial("::1", port.port, platform::Clock::now() + 2s);
  EXPECT_TRUE(err) << "::1 reached a listener bound to 127.0.0.1";
}

TEST_F(SendersTest, ListenAddressIpv6) {
  data_.Set("listenAddress", "::1");
  RunningPort port(data_, pool_, Opts());
  EXPECT_EQ(AckControlId(Send(port.port, "L6", "::1")), "L6");
  auto [c, err] =
      platform::Dial("127.0.0.1", port.port, platform::Clock::now() + 2s);
  EXPECT_TRUE(err);
}

// A listen address that cannot be read keeps the port shut with a clear
// line, rather than listen on every address; once it is put right the port
// opens without a restart.
TEST_F(SendersTest, UnreadableListenAddressKeepsThePortShut) {
  ezjson::Array list = StringArray({"127.0.0.2"});
  const ezjson::Value values[] = {list, int64_t{5}, true, "not-an-address",
                                  "127.0.0.1/32"};
  for (const ezjson::Value& value : values) {
    log_.Clear();
    data_.Set("listenAddress", value);
    IntakeOptions opts = Opts();
    opts.lookEvery = 50ms;
    auto listener = NewPortListener(data_.dir.path() / "port5932",
                                    data_.settings, pool_, opts,
                                    RunningPort::SmallJournal());
    auto [port, err] = listener->Open();
    ASSERT_TRUE(err);
    SCOPED_TRACE(err.text());
    EXPECT_NE(err.text().find("Port 5932 not opened: listenAddress must be "
                              "one IPv4 or IPv6 address as a string, not "),
              std::string::npos);
    std::thread listening([&] { listener->Listen(); });
    ASSERT_TRUE(log_.WaitFor("not opened: listenAddress")) << log_.All();
    EXPECT_EQ(listener->Open().first, 0);
    listener->Stop();
    listening.join();
  }
  // Put right while the listener waits: it opens.
  log_.Clear();
  data_.Set("listenAddress", int64_t{5});
  IntakeOptions opts = Opts();
  opts.lookEvery = 50ms;
  auto listener = NewPortListener(data_.dir.path() / "port5932", data_.settings,
                                  pool_, opts, RunningPort::SmallJournal());
  std::thread listening([&] { listener->Listen(); });
  ASSERT_TRUE(log_.WaitFor("not opened: listenAddress"));
  data_.Set("listenAddress", "127.0.0.1");
  ASSERT_TRUE(log_.WaitFor("listening on port")) << log_.All();
  const int port = listener->Open().first;
  EXPECT_EQ(AckControlId(Send(port, "OPEN")), "OPEN");
  listener->Stop();
  listening.join();
}

// An empty list lets nobody in; a reload that widens the list, or removes
// it, is logged and reported once; narrowing is not.
TEST_F(SendersTest, EmptyListRefusesEveryoneAndWideningIsReported) {
  std::vector<std::string> events;
  std::mutex mu;
  IntakeOptions opts = Opts();
  opts.onError = [&](const std::string& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  opts.lookEvery = 50ms;
  data_.Set("allowedSenders", ezjson::Array());
  RunningPort port(data_, pool_, opts);
  EXPECT_EQ(Send(port.port, "E"), "");
  EXPECT_TRUE(log_.Has("the list is empty: nobody may send")) << log_.All();
  struct Step {
    ezjson::Value list;    // null: the key removed
    const char* reported;  // "" for none
  } steps[] = {
      {StringArray({"127.0.0.1/32"}),
       "now takes senders it refused: "
       "[\"127.0.0.1/32\"]"},
      {StringArray({"127.0.0.1/32", "10.0.0.0/8"}), "10.0.0.0/8"},
      {StringArray({"10.0.0.0/8"}), ""},
      {StringArray({"10.0.0.0/8", "bogus"}), ""},  // refuses everyone
      {StringArray({"10.1.0.0/16"}), ""},
      {ezjson::Value(), "removed, everyone may send"},
  };
  size_t expected = 0;
  for (const Step& step : steps) {
    if (step.list.Is<ezjson::Null>()) {
      data_.Erase("allowedSenders");
    } else {
      data_.Set("allowedSenders", step.list);
    }
    if (*step.reported) ++expected;
    // The port's looks notice it without a client.
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mu);
      if (events.size() >= expected && i > 20) break;
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), expected) << log_.All();
    if (*step.reported) {
      EXPECT_NE(events.back().find(step.reported), std::string::npos)
          << events.back();
    }
  }
  EXPECT_EQ(log_.With("allowedSenders widened").size(), 3u);
  EXPECT_EQ(AckControlId(Send(port.port, "ALL")), "ALL");
}

#ifdef _WIN32
// PEM files are for Linux: a Windows TLS port named with them refuses to
// start, and says so, rather than serve its clients in the clear.
TEST_F(SendersTest, TlsPortWithPemFilesRefusesToStartOnWindows) {
  ezjson::Map entry;
  (*entry)["certFile"] = "tls/cert.pem";
  (*entry)["keyFile"] = "tls/key.pem";
  ezjson::Map all;
  (*all)["5932"] = entry;
  data_.Set("mllpTls", all);
  auto listener = NewPortListener(data_.dir.path() / "port5932", data_.settings,
                                  pool_, Opts(), RunningPort::SmallJournal());
  auto [port, err] = listener->Open();
  EXPECT_NE(err.text().find("TLS port 5932 not started: on Windows a TLS "
                            "port takes certThumbprint or pfxFile"),
            std::string::npos)
      << err.text();
  std::thread listening([&] { listener->Listen(); });  // waits, no end
  EXPECT_TRUE(log_.WaitFor("certThumbprint or pfxFile"));
  listener->Stop();
  listening.join();
}
#endif

}  // namespace
}  // namespace intake
