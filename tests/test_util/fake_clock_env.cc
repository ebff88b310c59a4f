// The test-set clocks.
#include "test_util/fake_clock_env.h"

namespace test_util {

// A wall clock never set goes to the target, and the lock is released before that call so the
// target is read without mu_ held. A fake reading first moves the clock on by step_. The
// duration_cast truncates to the clock's own tick, so a step finer than that tick leaves it where
// it was. The reading then counts toward reads_ and wakes any WaitForReads.
FakeClockEnv::WallTime FakeClockEnv::Now() {
  std::unique_lock lock(mu_);
  if (!wall_) {
    lock.unlock();
    return EnvWrapper::Now();
  }
  *wall_ += std::chrono::duration_cast<WallTime::duration>(step_);
  ++reads_;
  read_.notify_all();
  return *wall_;
}

// Works like Now for the steady clock; readings of either fake clock add to the one shared count.
FakeClockEnv::SteadyTime FakeClockEnv::SteadyNow() {
  std::unique_lock lock(mu_);
  if (!steady_) {
    lock.unlock();
    return EnvWrapper::SteadyNow();
  }
  *steady_ += std::chrono::duration_cast<SteadyTime::duration>(step_);
  ++reads_;
  read_.notify_all();
  return *steady_;
}

void FakeClockEnv::SetNow(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeClockEnv::SetSteadyNow(SteadyTime t) {
  std::lock_guard lock(mu_);
  steady_ = t;
}

void FakeClockEnv::Advance(Duration d) {
  std::lock_guard lock(mu_);
  if (wall_) *wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  if (steady_) *steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

void FakeClockEnv::AdvanceOnEachRead(Duration d) {
  std::lock_guard lock(mu_);
  step_ = d;
}

int64_t FakeClockEnv::Reads() {
  std::lock_guard lock(mu_);
  return reads_;
}

// The predicate is checked before any waiting, so readings made before the call count; n of zero
// returns true at once.
bool FakeClockEnv::WaitForReads(int64_t n, Duration limit) {
  std::unique_lock lock(mu_);
  return read_.wait_for(lock, limit, [&] { return reads_ >= n; });
}

}  // namespace test_util
