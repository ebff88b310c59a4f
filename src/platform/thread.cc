// What threads are on every platform: a task handed to the new thread, a
// thread that must be joined, moving; the system's calls are in
// posix/thread.cc and win32/thread.cc.
#include "platform/thread.h"

#include <cstdlib>
#include <memory>

namespace platform {

Thread::~Thread() {
  // Like std::thread: a thread left unjoined is a bug that must not pass.
  if (running_) std::abort();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (running_) std::abort();
  handle_ = other.handle_;
  running_ = other.running_;
  other.running_ = false;
  return *this;
}

std::pair<Thread, errs::Error> Thread::Start(std::function<void()> fn,
                                             size_t stackSize) {
  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  auto [handle, err] = startSystemThread(task.get(), stackSize);
  if (err) return {Thread(), err};
  task.release();  // the new thread owns it now
  Thread t;
  t.handle_ = handle;
  t.running_ = true;
  return {std::move(t), errs::Error()};
}

void Thread::join() {
  if (!running_) return;
  joinSystemThread(handle_);
  running_ = false;
}

}  // namespace platform
