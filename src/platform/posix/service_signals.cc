// The self-pipe: the only async-signal-safe work is one write().
#include "platform/posix/service_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/service_host.h"

namespace platform {
namespace {

// This is the pipe end that the handler writes to. While no watcher lives it is -1, and signals
// are then dropped.
std::atomic<int> g_write_fd{-1};

void onSignal(int signo) {
  // write may change errno under the interrupted code, so errno is restored.
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    // Signal numbers are nonzero, which leaves byte 0 free as the end mark.
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void UseUtf8Console() {}

void RestoreConsole() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

SignalWatcher::SignalWatcher(std::vector<int> signals,
                             std::function<void(int)> on_signal)
    : signals_(std::move(signals)), previous_(signals_.size()) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) return;
  fcntl(pipe_[1], F_SETFL, O_NONBLOCK);  // a full pipe drops, never blocks
  // The descriptor is published before any handler is installed, so the first signal finds the
  // pipe.
  g_write_fd.store(pipe_[1]);
  reader_ = std::thread([fd = pipe_[0], on_signal = std::move(on_signal)] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0 is the watcher's own end mark
      on_signal(b);
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, system calls interrupted elsewhere resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < signals_.size(); ++i) {
    sigaction(signals_[i], &sa, &previous_[i]);
  }
}

SignalWatcher::~SignalWatcher() {
  // Dispositions are restored first so no new signal reaches the pipe. Then the end mark is sent,
  // the reader is joined, and only after that is the read end closed.
  for (size_t i = 0; i < signals_.size(); ++i) {
    sigaction(signals_[i], &previous_[i], nullptr);
  }
  if (pipe_[1] < 0) return;
  g_write_fd.store(-1);
  fcntl(pipe_[1], F_SETFL, 0);  // the end mark must get through
  unsigned char end = 0;
  while (write(pipe_[1], &end, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

}  // namespace platform
