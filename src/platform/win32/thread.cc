// Threads on Windows: _beginthreadex, which sets up the C runtime for the
// thread, with the stack size as the stack's reservation. Without
// STACK_SIZE_PARAM_IS_A_RESERVATION the size would be memory committed up
// front, and thousands of idle connection tasks would hold it all.
#include "platform/thread.h"

#include <process.h>
#include <windows.h>

#include <cstdlib>
#include <memory>

#include "platform/win32/text.h"

namespace platform {
namespace {

unsigned __stdcall Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(
      static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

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
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  uintptr_t h =
      _beginthreadex(nullptr, static_cast<unsigned>(stackSize), Run, arg.get(),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    return {Thread(),
            errs::Error("thread start: " + win32::ErrorText(_doserrno))};
  }
  arg.release();  // Run owns it now
  Thread t;
  t.handle_ = h;
  t.running_ = true;
  return {std::move(t), errs::Error()};
}

void Thread::join() {
  if (!running_) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
  running_ = false;
}

}  // namespace platform
