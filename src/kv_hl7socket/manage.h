// Driving the installed service: start it, or send it a control and wait
// for the state that control leads to.
#pragma once

#include <chrono>
#include <string>

#include "platform/service_host.h"
#include "support/errs/errs.h"

namespace kv_hl7socket {

struct WaitOptions {
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds poll{300};
};

// Starts service name with no arguments; does not wait for any state.
errs::Error startService(platform::ServiceHost& host, const std::string& name);

// Sends control c and waits until the service is in state to, checking it
// after every poll period until timeout has passed.
errs::Error controlService(platform::ServiceHost& host, const std::string& name,
                           uint32_t c, platform::State to,
                           WaitOptions opts = {});

}  // namespace kv_hl7socket
