// The connection pool: registration, the limit (10, or the setting's), and
// the answers to inactivity.
#include <gtest/gtest.h>

#include "intake/pool.h"
#include "intake_fixture.h"
#include "platform/socket.h"
#include "test_util/fake_clock_env.h"

namespace intake {
namespace {

using namespace std::chrono_literals;

// A pool on a clock that advances one second per reading, so every command
// has its own time and the registration order decides who is oldest.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() {
    clock_.SetNow(WallClock::time_point{});
    clock_.AdvanceOnEachRead(1s);
  }
  intake_test::LogCapture log_;
  test_util::FakeClockEnv clock_;
  Pool pool_{&clock_};

  static ConnHandle Com(const std::string& id, errs::Error err = {}) {
    return ConnHandle{id, std::move(err)};
  }
  void Register(int n) {
    for (int i = 0; i < n; ++i) pool_.Activity(Com("c" + std::to_string(i)));
  }
  static errs::Error Timeout() { return platform::TimeoutError(); }
  static errs::Error Eof() { return platform::EofError(); }
};

TEST_F(PoolTest, ActivityAndMessageRegisterAndCount) {
  pool_.Activity(Com("a"));
  pool_.Message(Com("m"));
  pool_.Message(Com("a"));
  pool_.Message(Com("a"));
  auto reg = pool_.Snapshot();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg["a"].messages, 2);
  EXPECT_EQ(reg["m"].messages, 1);
  EXPECT_GT(reg["a"].lastActivity, reg["m"].lastActivity);
}

TEST_F(PoolTest, ElevenConnectionsLoseTheLongestQuiet) {
  Register(11);
  pool_.Message(Com("c0"));  // c0 is now the newest, c1 the oldest
  PoolAnswer r = pool_.Inactivity(Com("c5", Timeout()));
  EXPECT_FALSE(r.end);
  EXPECT_EQ(r.message, "");
  auto reg = pool_.Snapshot();
  EXPECT_EQ(reg.size(), 10u);
  EXPECT_FALSE(reg.contains("c1"));

  r = pool_.Inactivity(Com("c1", Timeout()));
  EXPECT_TRUE(r.end);
  EXPECT_EQ(r.message, "connection limit exceeded");
}

// Who loses its place when an eleventh connection comes: two connections a
// and b act in turn, then nine others complete a message each (so they are
// never the ones chosen), then one reports a quiet second.
TEST_F(PoolTest, BytesAloneDoNotKeepAPlace) {
  struct Case {
    const char* name;
    const char* steps;  // per step: o (open), b (byte), m (message), then id
    const char* out;
  } cases[] = {
      // The trickling connection b opened before a's message; its bytes,
      // however recent, do not count.
      {"trickler before an idle sender", "ob oa ma bb bb bb", "b"},
      {"trickler after an idle sender's message", "oa ma ob bb", "a"},
      {"two tricklers: the one open longer", "oa ob bb ba ba", "a"},
      {"two senders: the older last message", "oa ob mb ma bb bb", "b"},
      {"idle without messages: the one open longer", "ob oa", "b"},
      {"no message yet vs an older message", "oa ma ob", "a"},
  };
  for (const auto& c : cases) {
    Pool pool{&clock_};
    for (std::string_view steps = c.steps; !steps.empty();) {
      std::string id(1, steps[1]);
      if (steps[0] == 'o' || steps[0] == 'b') pool.Activity(Com(id));
      if (steps[0] == 'm') pool.Message(Com(id));
      steps.remove_prefix(std::min<size_t>(3, steps.size()));
    }
    for (int i = 0; i < 9; ++i) pool.Message(Com("f" + std::to_string(i)));
    pool.Inactivity(Com("f0", Timeout()));
    auto reg = pool.Snapshot();
    EXPECT_EQ(reg.size(), 10u) << c.name;
    EXPECT_FALSE(reg.contains(c.out)) << c.name;
    PoolAnswer r = pool.Inactivity(Com(c.out, Timeout()));
    EXPECT_TRUE(r.end) << c.name;
    EXPECT_EQ(r.message, "connection limit exceeded") << c.name;
  }
}

// A connection pushed out is not registered again by its bytes or messages
// before it is told; told, it may come back under the same id.
TEST_F(PoolTest, PushedOutStaysOutUntilTold) {
  Register(11);  // c0 is the oldest
  pool_.Message(Com("c5"));
  pool_.Inactivity(Com("c5", Timeout()));
  for (int i = 0; i < 20; ++i) {
    pool_.Activity(Com("c0"));
    pool_.Message(Com("c0"));
    // The sender c5 keeps its place against the returning bytes.
    EXPECT_FALSE(pool_.Inactivity(Com("c5", Timeout())).end);
  }
  EXPECT_FALSE(pool_.Snapshot().contains("c0"));
  EXPECT_EQ(pool_.Inactivity(Com("c0", Timeout())).message,
            "connection limit exceeded");
  pool_.Activity(Com("c0"));
  EXPECT_TRUE(pool_.Snapshot().contains("c0"));
}

// Connections that end without being told leave their ids behind; only the
// newest ones are remembered, so the memory stays bounded.
TEST_F(PoolTest, ForgetsTheOldestUntoldIds) {
  pool_.Activity(Com("first"));
  clock_.Advance(1h);
  for (int i = 0; i < 10; ++i) pool_.Message(Com("k" + std::to_string(i)));
  pool_.Inactivity(Com("k0", Timeout()));  // pushes "first" out
  for (int i = 0; i < 10000; ++i) {
    clock_.SetNow(WallClock::time_point{});  // opened before every k
    pool_.Activity(Com("x" + std::to_string(i)));
    pool_.Inactivity(Com("k0", Timeout()));  // pushes it out at once
  }
  pool_.Activity(Com("first"));
  EXPECT_TRUE(pool_.Snapshot().contains("first"));
  pool_.Activity(Com("x9999"));
  EXPECT_FALSE(pool_.Snapshot().contains("x9999"));
}

TEST_F(PoolTest, TheTrimmingConnectionCanBeTheOneRemoved) {
  Register(11);
  PoolAnswer r = pool_.Inactivity(Com("c0", Timeout()));
  EXPECT_TRUE(r.end);
  EXPECT_EQ(r.message, "connection limit exceeded");
}

TEST_F(PoolTest, ExactlyTenStay) {
  Register(10);
  EXPECT_FALSE(pool_.Inactivity(Com("c0", Timeout())).end);
  EXPECT_EQ(pool_.Snapshot().size(), 10u);
}

TEST_F(PoolTest, EndOfStreamEndsAndUnregisters) {
  pool_.Activity(Com("a"));
  PoolAnswer r = pool_.Inactivity(Com("a", Eof()));
  EXPECT_TRUE(r.end);
  EXPECT_EQ(r.message, "EOF");
  EXPECT_TRUE(pool_.Snapshot().empty());
  pool_.Activity(Com("a"));
  EXPECT_EQ(pool_.Snapshot()["a"].messages, 0);
}

TEST_F(PoolTest, OtherReadErrorsKeepTheEntryUntouched) {
  pool_.Message(Com("a"));
  auto before = pool_.Snapshot()["a"];
  for (auto err : {Timeout(), errs::Error("read: Connection reset by peer")}) {
    PoolAnswer r = pool_.Inactivity(Com("a", err));
    EXPECT_FALSE(r.end);
    EXPECT_EQ(r.message, "");
  }
  auto after = pool_.Snapshot()["a"];
  EXPECT_EQ(after.lastActivity, before.lastActivity);
  EXPECT_EQ(after.messages, 1);
}

TEST(PoolHelpers, OldestConnAndEnforceMaxConns) {
  Registry m;
  EXPECT_FALSE(oldestConn(m).has_value());
  auto t = WallClock::time_point{} + 100s;
  // Opened at t-5s, t and t+5s; x's message at t+10s makes y the oldest.
  m["x"] = {"x", t + 20s, 1, t - 5s, t + 10s};
  m["y"] = {"y", t + 30s, 0, t, {}};
  m["z"] = {"z", t + 5s, 0, t + 5s, {}};
  EXPECT_EQ(oldestConn(m)->id, "y");
  EXPECT_EQ(enforceMaxConns(m, 1), (std::vector<std::string>{"y", "z"}));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("x"));
}

// The limit in force is asked at each inactivity command, so a change of
// the setting holds from the next one; each connection it pushes out is
// logged with the limit and the count held.
TEST_F(PoolTest, LimitInForcePushesOutAndIsLogged) {
  int64_t limit = 3;
  Pool pool{&clock_, [&limit] { return limit; }};
  for (int i = 0; i < 5; ++i) pool.Activity(Com("c" + std::to_string(i)));
  EXPECT_FALSE(pool.Inactivity(Com("c4", Timeout())).end);
  EXPECT_EQ(pool.Snapshot().size(), 3u);
  EXPECT_TRUE(
      log_.Has("mlcnlm Connection limit 3 reached with 5 connections, "
               "pushing out socket id c0"));
  EXPECT_TRUE(log_.Has("pushing out socket id c1"));
  EXPECT_EQ(pool.Inactivity(Com("c1", Timeout())).message,
            "connection limit exceeded");

  limit = 1;
  pool.Inactivity(Com("c4", Timeout()));
  EXPECT_EQ(pool.Snapshot().size(), 1u);
  EXPECT_TRUE(log_.Has("mlcnlm Connection limit 1 reached with 3 connections"));
  EXPECT_EQ(log_.With("mlcnlm").size(), 4u);
}

// mllpMaxConnections: a positive integer is the limit; missing, the
// limit is 10; any other value gives 10 and one log line, however often it
// is asked.
TEST(MaxConnectionsSetting, PositiveIntegerOrTheDefault) {
  struct Case {
    const char* json;
    int64_t want;
    const char* logged;  // null: nothing logged
  } cases[] = {
      {R"({})", 10, nullptr},
      {R"({"mllpMaxConnections": 3})", 3, nullptr},
      {R"({"mllpMaxConnections": 250})", 250, nullptr},
      {R"({"mllpMaxConnections": 0})", 10, "not 0 - using 10"},
      {R"({"mllpMaxConnections": -4})", 10, "not -4 - using 10"},
      {R"({"mllpMaxConnections": "5"})", 10, "not \"5\" - using 10"},
      {R"({"mllpMaxConnections": 2.5})", 10, "not 2.5 - using 10"},
      {R"({"mllpMaxConnections": null})", 10, "not null - using 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    intake_test::LogCapture log;
    auto [m, err] = ezjson::Decode(c.json);
    ASSERT_FALSE(err) << err.text();
    settings::Config config(m);
    EXPECT_EQ(MaxConnections(config), c.want);
    EXPECT_EQ(MaxConnections(config), c.want);
    auto lines = log.With("mlcnst");
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(lines[0].find("mlcnst")),
                std::string("mlcnst mllpMaxConnections must be a positive "
                            "integer, not ") +
                    std::string(c.logged).substr(4));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace intake
