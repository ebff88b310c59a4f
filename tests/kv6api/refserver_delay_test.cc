// The reference server's reply delay in real time: every reply waits, and
// the waits of different connections overlap.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "refserver/refserver.h"
#include "test_server.h"

namespace refserver {
namespace {

// A slow link: every reply waits, but the waits of different connections
// overlap, also when more sessions than processor threads keep their
// connections open (a gateway uploading with many sessions).
class RefServerDelay : public kv6api_test::ServerTest {};

TEST_F(RefServerDelay, HoldsEveryReplyWithoutHoldingUpOtherConnections) {
  using std::chrono::milliseconds;
  using Steady = std::chrono::steady_clock;
  Config c = kv6api_test::BasicConfig();
  c.replyDelay = milliseconds(500);
  StartServer(c);
  constexpr int kSessions = 16;
  std::vector<std::unique_ptr<kv6api::Session>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(NewSession());
  std::vector<double> took(kSessions);
  // Two rounds: the second finds every connection already open.
  for (int round = 0; round < 2; ++round) {
    auto start = Steady::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        auto begin = Steady::now();
        auto err = sessions[i]->Call(Request("SS_GetCurrentAuthStepDoc"));
        EXPECT_FALSE(err.second) << err.second.text();
        took[i] = std::chrono::duration<double>(Steady::now() - begin).count();
      });
    }
    for (auto& th : threads) th.join();
    double all = std::chrono::duration<double>(Steady::now() - start).count();
    for (double secs : took) EXPECT_GE(secs, 0.5);
    // One after the other would take 8 s; a worker pool smaller than the
    // open connections at least 1.5 s (idle connections are kept 1 s).
    EXPECT_LT(all, 1.5) << "round " << round;
  }
  sessions.clear();
}

}  // namespace
}  // namespace refserver
