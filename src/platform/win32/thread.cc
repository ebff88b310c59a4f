// Threads on Windows: _beginthreadex, which sets up the C runtime for the
// thread, with the stack size as the stack's reservation. Without
// STACK_SIZE_PARAM_IS_A_RESERVATION the size would be memory committed up
// front, and thousands of idle connection tasks would hold it all.
#include "platform/thread.h"

#include <process.h>
#include <windows.h>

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

std::pair<std::uintptr_t, errs::Error> Thread::startSystemThread(
    std::function<void()>* task, size_t stackSize) {
  uintptr_t h =
      _beginthreadex(nullptr, static_cast<unsigned>(stackSize), Run, task,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    return {0, errs::Error("thread start: " + win32::ErrorText(_doserrno))};
  }
  return {h, errs::Error()};
}

void Thread::joinSystemThread(std::uintptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
}

}  // namespace platform
