// Small helpers for the uploader tests: a temporary data directory, spool
// files, and a capture of the process log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logwriter/log.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace upload_test {

namespace fs = std::filesystem;

using test_util::TempDir;

using test_util::Names;
using test_util::ReadFile;
using test_util::WriteFile;

// Collects the process log while alive (lines without date and time).
class LogCapture : public logwriter::Sink {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    logwriter::SetOutput(c);
    return c;
  }
  ~LogCapture() override = default;
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // "YYYY/MM/DD hh:mm:ss " in front, line feed at the end.
    std::string_view rest = line.size() > 20 ? line.substr(20) : line;
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    lines_.emplace_back(rest);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that begin with tag.
  std::vector<std::string> With(const std::string& tag) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.rfind(tag, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Restores the default log output at the end of a test.
struct LogScope {
  std::shared_ptr<LogCapture> log = LogCapture::Install();
  ~LogScope() { logwriter::SetOutput(nullptr); }
};

}  // namespace upload_test
