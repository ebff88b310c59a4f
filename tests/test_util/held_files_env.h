// HeldFilesEnv: an Env on which another program holds some files, as a
// virus scanner or a backup agent holds one on Windows. Every call on a
// held file (staging it, renaming from or to it (flushed or not), removing,
// appending, reading, opening it for reading) fails with an error of kind
// kInUse and changes nothing; the program may let go after a number of calls or
// when the test says. A file may also vanish just before it is opened for
// reading, as one removed by someone else between a listing and the open.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/env.h"

namespace test_util {

class HeldFilesEnv : public platform::EnvWrapper {
 public:
  explicit HeldFilesEnv(platform::Env* target) : EnvWrapper(target) {}

  // path is held for its next calls calls, or until Release when none.
  void Hold(const std::filesystem::path& path,
            std::optional<int> calls = std::nullopt) {
    std::lock_guard lock(mu_);
    held_[path] = calls.value_or(-1);
  }
  void Release(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    held_.erase(path);
  }
  // path is removed when it is next opened for reading.
  void VanishOnOpen(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    vanish_.insert(path);
  }
  // The calls refused on path so far.
  int Refused(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    return refused_[path];
  }
  // Waits up to limit until calls on path have been refused n times; true
  // when they have.
  bool WaitRefused(const std::filesystem::path& path, int n,
                   std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return refused_[path] >= n; });
  }

  std::pair<std::unique_ptr<platform::StagedFile>, errs::Error> StageFile(
      const std::filesystem::path& path, std::string_view data,
      std::optional<unsigned> mode) override {
    if (auto err = refuse("open", path)) return {nullptr, err};
    return target()->StageFile(path, data, mode);
  }
  errs::Error RenameFile(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    if (auto err = refuse("rename", from)) return err;
    if (auto err = refuse("rename", to)) return err;
    return target()->RenameFile(from, to);
  }
  errs::Error RenameFileUnflushed(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    if (auto err = refuse("rename", from)) return err;
    if (auto err = refuse("rename", to)) return err;
    return target()->RenameFileUnflushed(from, to);
  }
  errs::Error AppendFile(const std::filesystem::path& path,
                         std::string_view data, unsigned mode) override {
    if (auto err = refuse("open", path)) return err;
    return target()->AppendFile(path, data, mode);
  }
  std::pair<std::string, errs::Error> ReadFile(
      const std::filesystem::path& path, size_t maxBytes) override {
    if (auto err = refuse("open", path)) return {"", err};
    return target()->ReadFile(path, maxBytes);
  }
  std::pair<std::unique_ptr<platform::SequentialFile>, errs::Error>
  OpenSequentialFile(const std::filesystem::path& path) override {
    bool vanish = false;
    {
      std::lock_guard lock(mu_);
      vanish = vanish_.erase(path) > 0;
    }
    if (vanish) target()->Remove(path);
    if (auto err = refuse("open", path)) return {nullptr, err};
    return target()->OpenSequentialFile(path);
  }
  errs::Error Remove(const std::filesystem::path& path) override {
    if (auto err = refuse("remove", path)) return err;
    return target()->Remove(path);
  }

 private:
  // The error of a call on path while it is held; counts the call.
  errs::Error refuse(const char* op, const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    auto it = held_.find(path);
    if (it == held_.end()) return {};
    if (it->second > 0 && --it->second == 0) held_.erase(it);
    ++refused_[path];
    cv_.notify_all();
    return errs::Error(errs::Kind::kInUse,
                       std::string(op) + " " + path.string() +
                           ": the file is held by another program");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::filesystem::path, int> held_;  // calls left, -1: until Release
  std::set<std::filesystem::path> vanish_;
  std::map<std::filesystem::path, int> refused_;
};

}  // namespace test_util
