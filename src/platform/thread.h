// Threads with a chosen stack size. A gateway holds one thread per client
// connection, thousands of them when idle; the system's default stack (8 MiB
// of address space on Linux) is far more than a connection task uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "support/errs/errs.h"

namespace platform {

// The stack size of a connection task.
inline constexpr size_t kSmallStack = 256 * 1024;

// A thread that must be joined before it is destroyed (like std::thread).
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(Thread&& other) noexcept { *this = std::move(other); }
  Thread& operator=(Thread&& other) noexcept;

  // Starts fn on a new thread with a stack of stackSize bytes (0: the
  // system's default). On failure fn is destroyed unrun and the error says
  // why.
  static std::pair<Thread, errs::Error> Start(std::function<void()> fn,
                                              size_t stackSize);

  bool joinable() const { return running_; }
  void join();

 private:
  // The system's side, in one file per platform: starts a thread that runs
  // *task and then deletes it, and returns its handle; joins a thread and
  // frees its handle.
  static std::pair<std::uintptr_t, errs::Error> startSystemThread(
      std::function<void()>* task, size_t stackSize);
  static void joinSystemThread(std::uintptr_t handle);

  std::uintptr_t handle_ = 0;  // pthread_t, or a Windows thread HANDLE
  bool running_ = false;
};

}  // namespace platform
