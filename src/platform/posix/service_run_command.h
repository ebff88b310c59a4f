// Runs a helper program (the service manager's command-line tool) with an
// argument list, never through a shell, and collects what it prints.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/errs/errs.h"

namespace platform {

struct CommandResult {
  int exit_status = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH when it has no slash) with argv as its
// arguments and standard input from /dev/null, and waits for it to end. The
// error is set only when the program could not be run at all.
std::pair<CommandResult, errs::Error> RunCommand(
    const std::vector<std::string>& argv);

}  // namespace platform
