// Files that another program holds for a moment. On Windows a virus
// scanner, a backup agent or an indexer may open a file without sharing
// write or delete access, and a file removed while someone still has it
// open lingers as "delete pending"; the system then refuses to create,
// open, rename or remove it (the Env says so with an error of kind
// errs::Kind::kInUse) until that program lets go, mostly within
// milliseconds, sometimes after seconds. POSIX systems never refuse so.
//
// RetryWhileInUse runs an operation again while it fails that way: first
// after a short pause, then after pauses twice as long each time, until the
// pauses add up to a bound. The caller holds no lock meanwhile, so that
// others go on while it waits. InUseRetryEnv does the same for every file
// operation of another Env.
//
//   errs::Error err = platform::RetryWhileInUse(backOff, [&] {
//     return env->RenameFile(tmp, path);
//   });
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "platform/env.h"
#include "support/errs/errs.h"

namespace platform {

struct InUseBackOff {
  // The first pause; each later one is twice the one before.
  std::chrono::milliseconds first{5};
  // The pauses add up to at most this much.
  std::chrono::milliseconds total{4000};
  // How a pause is taken: std::this_thread::sleep_for when empty. Tests
  // record the pauses instead, or let go of a file meanwhile.
  std::function<void(std::chrono::milliseconds)> sleep;
};

namespace in_use_internal {

inline errs::Error& ErrorOf(errs::Error& e) { return e; }
template <typename T>
errs::Error& ErrorOf(std::pair<T, errs::Error>& r) {
  return r.second;
}
void Pause(const InUseBackOff& b, std::chrono::milliseconds d);
// err with how long it was tried added to its text.
errs::Error StillInUse(const errs::Error& err,
                       std::chrono::milliseconds waited);

}  // namespace in_use_internal

// Runs op, which returns an errs::Error or a pair whose second is one, until
// it returns anything but an error of kind kInUse or the pauses of b are
// used up; returns its last result. A final kInUse error says how long the
// file was waited for.
template <typename Op>
auto RetryWhileInUse(const InUseBackOff& b, Op op) -> decltype(op()) {
  using namespace std::chrono_literals;
  auto r = op();
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause = std::max(b.first, 1ms);
  while (in_use_internal::ErrorOf(r).kind() == errs::Kind::kInUse) {
    if (waited >= b.total) {
      errs::Error& err = in_use_internal::ErrorOf(r);
      err = in_use_internal::StillInUse(err, waited);
      break;
    }
    pause = std::min(pause, b.total - waited);
    in_use_internal::Pause(b, pause);
    waited += pause;
    pause *= 2;
    r = op();
  }
  return r;
}

// Forwards every call to another Env, and tries each call on a file that
// fails because another program holds the file again (RetryWhileInUse with
// its back-off): stage, rename, remove, append, read and open for reading.
// A staged file's own flush is not tried again.
class InUseRetryEnv : public EnvWrapper {
 public:
  InUseRetryEnv(Env* target, InUseBackOff backOff)
      : EnvWrapper(target), backOff_(std::move(backOff)) {}

  const InUseBackOff& backOff() const { return backOff_; }

  std::pair<std::unique_ptr<StagedFile>, errs::Error> StageFile(
      const std::filesystem::path& path, std::string_view data,
      std::optional<unsigned> mode) override {
    return RetryWhileInUse(
        backOff_, [&] { return target()->StageFile(path, data, mode); });
  }
  errs::Error RenameFile(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    return RetryWhileInUse(backOff_,
                           [&] { return target()->RenameFile(from, to); });
  }
  errs::Error AppendFile(const std::filesystem::path& path,
                         std::string_view data, unsigned mode) override {
    return RetryWhileInUse(
        backOff_, [&] { return target()->AppendFile(path, data, mode); });
  }
  std::pair<std::string, errs::Error> ReadFile(
      const std::filesystem::path& path, size_t maxBytes) override {
    return RetryWhileInUse(backOff_,
                           [&] { return target()->ReadFile(path, maxBytes); });
  }
  std::pair<std::unique_ptr<SequentialFile>, errs::Error> OpenSequentialFile(
      const std::filesystem::path& path) override {
    return RetryWhileInUse(backOff_,
                           [&] { return target()->OpenSequentialFile(path); });
  }
  errs::Error Remove(const std::filesystem::path& path) override {
    return RetryWhileInUse(backOff_, [&] { return target()->Remove(path); });
  }

 private:
  const InUseBackOff backOff_;
};

}  // namespace platform
