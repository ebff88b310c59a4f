// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace test_util {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kv_test") {
#ifdef _WIN32
    // No mkdtemp: random names until one is new.
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      std::filesystem::path p = std::filesystem::temp_directory_path() /
                                (prefix + "_" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p;
        return;
      }
      if (ec || attempt == 100) throw std::system_error(ec, "mkdir");
    }
#else
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX"))
            .string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_util
