// Threads on POSIX: pthread_create with the stack size in its attributes.
#include "platform/thread.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace platform {
namespace {

void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(
      static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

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
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize > 0) pthread_attr_setstacksize(&attr, stackSize);
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, Run, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return {Thread(),
            errs::Error(std::string("thread start: ") + std::strerror(rc))};
  }
  arg.release();  // Run owns it now
  Thread t;
  t.handle_ = handle;
  t.running_ = true;
  return {std::move(t), errs::Error()};
}

void Thread::join() {
  if (!running_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  running_ = false;
}

}  // namespace platform
