// Small helpers for the uploader tests: a temporary data directory, spool
// files, and a capture of the process log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_util/files.h"
#include "test_util/log_capture.h"
#include "test_util/temp_dir.h"

namespace upload_test {

namespace fs = std::filesystem;

using test_util::TempDir;

using test_util::Names;
using test_util::ReadFile;
using test_util::WriteFile;

using test_util::LogCapture;

// The process log of one test, reached as logs_.log.
struct LogScope {
  std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();
};

}  // namespace upload_test
