// FakeClockEnv: an Env whose clocks the test sets and moves, so code that
// stamps, dates or times out by the clock runs in milliseconds. Each clock
// is fake from the moment the test sets it; a clock never set goes on to the
// target, as do files, local time and everything else. A test can also wait
// until the code under test has read a fake clock, to move the time right
// after a moment it cannot see from outside (a frame's start, say).
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/env.h"

namespace test_util {

class FakeClockEnv : public platform::EnvWrapper {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  explicit FakeClockEnv(platform::Env* target = platform::Env::Default())
      : EnvWrapper(target) {}

  WallTime Now() override;
  SteadyTime SteadyNow() override;

  // Makes the wall clock (Now) fake and sets it to t.
  void SetNow(WallTime t);
  // Makes the steady clock (SteadyNow) fake and sets it to t.
  void SetSteadyNow(SteadyTime t);
  // Moves the fake clocks on by d; a clock still real is left alone.
  void Advance(Duration d);
  // From now on every reading of a fake clock first moves that clock on by
  // d, so each reading gets a time of its own; zero stops it.
  void AdvanceOnEachRead(Duration d);

  // Readings of the fake clocks so far.
  int64_t Reads();
  // Waits up to limit until the fake clocks have been read n times in all;
  // false when they were not.
  bool WaitForReads(int64_t n, Duration limit);

 private:
  std::mutex mu_;
  std::condition_variable read_;
  std::optional<WallTime> wall_;
  std::optional<SteadyTime> steady_;
  Duration step_{0};
  int64_t reads_ = 0;
};

}  // namespace test_util
