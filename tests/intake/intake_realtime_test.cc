// The intake with its real timers: an idle tick of one second, which a
// frame in progress outlasts; a peer that closed ends its connection at once.
#include <gtest/gtest.h>

#include "intake_fixture.h"

namespace intake {
namespace {

using namespace intake_test;

IntakeOptions RealTimers() {
  IntakeOptions o;
  o.port = 0;
  return o;
}

TEST(IntakeRealTime, ClosedPeerEndsAtOnceWithEof) {
  LogCapture log;
  TempData data;
  Pool pool;
  RunningPort port(data, pool, RealTimers());
  auto c = DialPort(port.port);
  for (int i = 0; i < 3; ++i) {
    std::string id = "E" + std::to_string(i);
    ASSERT_FALSE(
        c->Write(Frame(SampleMsg(id, "\r")), platform::Clock::now() + 1s));
    auto replies = ReadReplies(*c, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(AckControlId(replies[0]), id);
  }
  c.reset();
  // At the read that sees the end, not after seconds of retries.
  ASSERT_TRUE(log.WaitFor("wjdksf EOF", 15s));
  EXPECT_TRUE(log.WaitFor("iresof Closing socket"));
  // No count line; each message has its receipt line.
  EXPECT_FALSE(log.Has("Received 3 messages"));
  EXPECT_EQ(log.With("rcvkid Received control ID E").size(), 3u);
  EXPECT_EQ(port.Spooled().size(), 3u);
}

TEST(IntakeRealTime, IdleClientReportsInactivityAboutOnceASecond) {
  LogCapture log;
  TempData data;
  data.Set("debugLog", true);
  Pool pool;
  RunningPort port(data, pool, RealTimers());
  auto c = DialPort(port.port);
  std::this_thread::sleep_for(3500ms);
  const size_t pairs = log.With("debug: <Pool.InactivityC ").size();
  EXPECT_EQ(log.With("debug: >Pool.InactivityC ").size(), pairs);
  EXPECT_GE(pairs, 2u);
  EXPECT_LE(pairs, 4u);
}

// A sender that stops for seconds after a 28 gets no acknowledgement until
// the rest of the end sequence comes; then the whole message is stored.
TEST(IntakeRealTime, StallAfterA28OutlastsTheIdleTick) {
  LogCapture log;
  TempData data;
  Pool pool;
  RunningPort port(data, pool, RealTimers());
  auto c = DialPort(port.port);
  ASSERT_FALSE(c->Write("\x0b" + SampleMsg("H", "\r") + "\x1c",
                        platform::Clock::now() + 1s));
  EXPECT_TRUE(ReadReplies(*c, 1, 2500ms).empty());
  ASSERT_FALSE(c->Write("\r", platform::Clock::now() + 1s));
  auto replies = ReadReplies(*c, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(AckControlId(replies[0]), "H");
  EXPECT_EQ(port.Spooled(),
            (std::vector<std::string>{SampleMsg("H", "\r") + "\n"}));
}

}  // namespace
}  // namespace intake
