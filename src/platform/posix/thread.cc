// Threads on POSIX: pthread_create with the stack size in its attributes.
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

namespace platform {
namespace {

// Entry point for every thread; it owns the heap task passed in, so the function is deleted when
// the task returns.
void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(
      static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// The handle travels as an integer, so pthread_t has to fit in one.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

}  // namespace

std::pair<std::uintptr_t, errs::Error> Thread::startSystemThread(
    std::function<void()>* task, size_t stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A stack size of zero keeps the library's default.
  if (stackSize > 0) pthread_attr_setstacksize(&attr, stackSize);
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, Run, task);
  pthread_attr_destroy(&attr);
  // Run has not started, so the task is left undeleted here.
  if (rc != 0) {
    return {0, errs::Error(std::string("thread start: ") + std::strerror(rc))};
  }
  return {static_cast<std::uintptr_t>(handle), errs::Error()};
}

void Thread::joinSystemThread(std::uintptr_t handle) {
  pthread_join(static_cast<pthread_t>(handle), nullptr);
}

}  // namespace platform
