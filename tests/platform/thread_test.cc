// Threads with a chosen stack size: the function runs, join waits for it,
// and a moved thread is joined through its new owner.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Thread, JoinWaitsForTheFunctionOnASmallStack) {
  for (size_t stack : {size_t{0}, kSmallStack}) {
    std::atomic<bool> done{false};
    auto [t, err] = Thread::Start(
        [&] {
          // Uses a good part of a small stack.
          char scratch[96 * 1024];
          std::memset(scratch, 1, sizeof scratch);
          std::this_thread::sleep_for(50ms);
          done = scratch[sizeof scratch - 1] == 1;
        },
        stack);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(t.joinable());
    Thread owner = std::move(t);
    EXPECT_FALSE(t.joinable());
    owner.join();
    EXPECT_TRUE(done) << stack;
    EXPECT_FALSE(owner.joinable());
  }
}

}  // namespace
}  // namespace platform
