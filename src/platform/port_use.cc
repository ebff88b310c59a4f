// The words for what FindPortUse found; the same on every platform.
#include "platform/port_use.h"

namespace platform {

std::string DescribePortUse(const PortUse& use) {
  if (!use.listeners.empty()) {
    std::string ids;
    // Ids of zero or below print as "unknown", so listeners {42, 0} give "the processes listening
    // on it: 42, unknown".
    for (int64_t id : use.listeners) {
      ids += (ids.empty() ? "" : ", ") +
             (id > 0 ? std::to_string(id) : std::string("unknown"));
    }
    return (use.listeners.size() == 1 ? "the process listening on it: "
                                      : "the processes listening on it: ") +
           ids;
  }
  // Listeners take precedence: connections are only mentioned when nobody listens.
  if (use.connections) {
    return "no process listens on it; connections of an earlier listener "
           "still hold it";
  }
  return "no process listens on it or has a connection on it: the system "
         "keeps it for itself (a reserved range of ports)";
}

}  // namespace platform
