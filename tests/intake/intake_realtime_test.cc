// The intake with its real timers: one second per next byte, twenty seconds
// of retries after the peer closed.
#include <gtest/gtest.h>

#include "intake_fixture.h"

namespace mllp {
namespace {

using namespace intake_test;

IntakeOptions RealTimers() {
  IntakeOptions o;
  o.port = 0;
  return o;
}

TEST(IntakeRealTime, ClosedPeerEndsAfterTwentySecondsWithEof) {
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
  auto closed = platform::Clock::now();
  ASSERT_TRUE(log.WaitFor("wjdksf EOF", 30s));
  auto elapsed = platform::Clock::now() - closed;
  EXPECT_GE(elapsed, 19s);
  EXPECT_LE(elapsed, 26s);
  EXPECT_TRUE(log.WaitFor("iresof Closing socket"));
  EXPECT_FALSE(log.Has("Received"));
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

TEST(IntakeRealTime, MissingSecondEndByteDelaysTheAckByASecond) {
  LogCapture log;
  TempData data;
  Pool pool;
  RunningPort port(data, pool, RealTimers());
  auto c = DialPort(port.port);
  auto start = platform::Clock::now();
  ASSERT_FALSE(c->Write("\x0b" + SampleMsg("H", "\r") + "\x1c",
                        platform::Clock::now() + 1s));
  auto replies = ReadReplies(*c, 1);
  auto elapsed = platform::Clock::now() - start;
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(AckControlId(replies[0]), "H");
  EXPECT_GE(elapsed, 900ms);
}

}  // namespace
}  // namespace mllp
