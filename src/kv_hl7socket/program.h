// The program: process start (settings store, connection pool) and the
// command line, with the gateway behind the service handler. The periods of
// the gateway come in ProgramOptions; the program itself uses the defaults.
#pragma once

#include <chrono>

#include "gateway/gateway.h"
#include "kv_hl7socket/manage.h"

namespace kv_hl7socket {

struct ProgramOptions {
  gateway::GatewayOptions service;
  WaitOptions wait;
  // How old the settings in memory may get before conninfo.json is read
  // again.
  std::chrono::milliseconds settingsReloadAfter{5000};
};

// Runs the program for argv and ends the process with its exit status,
// without running destructors: the gateway's threads end with the process.
[[noreturn]] void ProgramMain(int argc, char** argv,
                              const ProgramOptions& opts = {});

}  // namespace kv_hl7socket
