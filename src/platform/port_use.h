// Who uses a local TCP port, for an error that must say why the port does
// not open: a program listening on it, connections (lingering ones of an
// earlier listener, say), or nothing at all, where the system keeps the port
// for itself (Windows reserves ranges of ports for its own features).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/errs/errs.h"

namespace platform {

struct PortUse {
  std::vector<int64_t> listeners;  // ids of the processes listening on it
  bool connections = false;        // connections have it as their local port
};

// What uses TCP port on any local address, IPv4 or IPv6. A listener whose
// process cannot be told (another user's, where only the system may look)
// has the id 0.
std::pair<PortUse, errs::Error> FindPortUse(int port);

// The words for a log line or an event: which processes listen on port,
// that connections linger on it, or that no process has it.
std::string DescribePortUse(const PortUse& use);

}  // namespace platform
