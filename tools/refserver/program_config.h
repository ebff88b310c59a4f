// Settings of the kv_refserver program: an optional JSON file (--config)
// with command-line flags on top. The format is described in README.md.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "refserver/refserver.h"
#include "support/errs/errs.h"

namespace refserver {

struct ProgramConfig {
  Config server;
  int port = 8080;
  bool help = false;
};

// The JSON settings text.
std::pair<ProgramConfig, errs::Error> ParseConfigText(std::string_view text);
// The command line (without the program name); --config is read first.
std::pair<ProgramConfig, errs::Error> ParseArgs(
    const std::vector<std::string>& args);

extern const char kUsage[];

}  // namespace refserver
