// VanishingDirEnv: an Env on which a directory is removed just before it is
// listed, as the uploader removes a batch it emptied between another
// reader's listing of the queue and its listing of that batch.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace test_util {

class VanishingDirEnv : public platform::EnvWrapper {
 public:
  VanishingDirEnv(platform::Env* target, std::filesystem::path dir)
      : EnvWrapper(target), dir_(std::move(dir)) {}
  std::pair<std::vector<platform::DirEntry>, errs::Error> ListDir(
      const std::filesystem::path& dir) override {
    if (dir == dir_) std::filesystem::remove_all(dir_);
    return EnvWrapper::ListDir(dir);
  }

 private:
  const std::filesystem::path dir_;
};

}  // namespace test_util
