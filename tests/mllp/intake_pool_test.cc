// The connection pool: registration, the limit of 10, and the answers to
// inactivity.
#include <gtest/gtest.h>

#include "mllp/pool.h"
#include "platform/socket.h"

namespace mllp {
namespace {

using namespace std::chrono_literals;

// A pool on a clock that advances one second per reading, so every command
// has its own time and the registration order decides who is oldest.
class PoolTest : public ::testing::Test {
 protected:
  // Declared before pool_ so it is already set when the pool is built with the clock below; it
  // starts at the clock's epoch.
  WallClock::time_point t_{};
  // Each reading adds one second and returns the sum, so the first reading is 1s past the epoch
  // and later commands always see later times.
  Pool pool_{[this] { return t_ += 1s; }};

  static PoolCom Com(const std::string& id, errs::Error err = {}) {
    return PoolCom{id, std::move(err)};
  }
  void Register(int n) {
    for (int i = 0; i < n; ++i) pool_.ActivityC(Com("c" + std::to_string(i)));
  }
  static errs::Error Timeout() {
    return errs::Error(std::string(platform::kTimeoutText));
  }
  static errs::Error Eof() {
    return errs::Error(std::string(platform::kEofText));
  }
};

// ActivityC registers without counting, while MessageC registers and counts: a ends with two
// messages, not three, and its last touch comes after m's.
TEST_F(PoolTest, ActivityAndMessageRegisterAndCount) {
  pool_.ActivityC(Com("a"));
  pool_.MessageC(Com("m"));
  pool_.MessageC(Com("a"));
  pool_.MessageC(Com("a"));
  auto reg = pool_.Snapshot();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg["a"].messages, 2);
  EXPECT_EQ(reg["m"].messages, 1);
  EXPECT_GT(reg["a"].lastActivity, reg["m"].lastActivity);
}

// With c0 touched again at 12s, c1 at 2s is the longest quiet; c5's time-out trims the pool back
// to ten without ending c5 itself.
TEST_F(PoolTest, ElevenConnectionsLoseTheLongestQuiet) {
  Register(11);
  pool_.ActivityC(Com("c0"));  // c0 is now the newest, c1 the oldest
  PcReply r = pool_.InactivityC(Com("c5", Timeout()));
  EXPECT_FALSE(r.endCom);
  EXPECT_EQ(r.message, "");
  auto reg = pool_.Snapshot();
  EXPECT_EQ(reg.size(), 10u);
  EXPECT_FALSE(reg.contains("c1"));

  // c1 was dropped by the trim, and its own next report is answered with end and the limit
  // message.
  r = pool_.InactivityC(Com("c1", Timeout()));
  EXPECT_TRUE(r.endCom);
  EXPECT_EQ(r.message, "connection limit exceeded");
}

// Without the extra touch c0 is the oldest, so its own time-out both trims the pool and ends c0.
TEST_F(PoolTest, TheTrimmingConnectionCanBeTheOneRemoved) {
  Register(11);
  PcReply r = pool_.InactivityC(Com("c0", Timeout()));
  EXPECT_TRUE(r.endCom);
  EXPECT_EQ(r.message, "connection limit exceeded");
}

// The limit is inclusive: ten entries cause no removal.
TEST_F(PoolTest, ExactlyTenStay) {
  Register(10);
  EXPECT_FALSE(pool_.InactivityC(Com("c0", Timeout())).endCom);
  EXPECT_EQ(pool_.Snapshot().size(), 10u);
}

TEST_F(PoolTest, EndOfStreamEndsAndUnregisters) {
  pool_.ActivityC(Com("a"));
  PcReply r = pool_.InactivityC(Com("a", Eof()));
  EXPECT_TRUE(r.endCom);
  EXPECT_EQ(r.message, "EOF");
  EXPECT_TRUE(pool_.Snapshot().empty());
  // Registering again starts from zero messages, which shows the EOF removed the entry instead of
  // keeping it.
  pool_.ActivityC(Com("a"));
  EXPECT_EQ(pool_.Snapshot()["a"].messages, 0);
}

TEST_F(PoolTest, OtherReadErrorsKeepTheEntryUntouched) {
  pool_.MessageC(Com("a"));
  auto before = pool_.Snapshot()["a"];
  // Neither a time-out nor another read error refreshes lastActivity or changes the message count.
  for (auto err : {Timeout(), errs::Error("read: Connection reset by peer")}) {
    PcReply r = pool_.InactivityC(Com("a", err));
    EXPECT_FALSE(r.endCom);
    EXPECT_EQ(r.message, "");
  }
  auto after = pool_.Snapshot()["a"];
  EXPECT_EQ(after.lastActivity, before.lastActivity);
  EXPECT_EQ(after.messages, 1);
}

TEST(PoolHelpers, OldestConnAndEnforceMaxConns) {
  Registry m;
  // An empty registry has no oldest entry.
  EXPECT_FALSE(oldestConn(m).has_value());
  auto t = WallClock::time_point{} + 100s;
  m["x"] = {"x", t, 0};
  m["y"] = {"y", t - 5s, 0};
  m["z"] = {"z", t + 5s, 0};
  EXPECT_EQ(oldestConn(m)->id, "y");
  // Trimming to one removes y and then x, the two oldest, and leaves z, the newest.
  enforceMaxConns(m, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("z"));
}

}  // namespace
}  // namespace mllp
