// Signal handling of the program. SignalWatcher turns termination signals
// into calls on an ordinary thread, for as long as the watcher lives. The
// signal handler only writes the signal number to a pipe; a thread reads it
// and calls on_signal, so on_signal may lock and allocate. One watcher at a
// time per process.
#pragma once

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

namespace platform {

class SignalWatcher {
 public:
  SignalWatcher(std::vector<int> signals, std::function<void(int)> on_signal);
  ~SignalWatcher();  // restores the previous dispositions
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  int pipe_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace platform
