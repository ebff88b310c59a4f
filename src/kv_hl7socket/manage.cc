// Service control through the service manager.
#include "kv_hl7socket/manage.h"

#include <thread>

namespace kv_hl7socket {

// Asks only for start access, and returns as soon as Start succeeds, without querying the state
// the service reaches.
errs::Error startService(platform::ServiceHost& host, const std::string& name) {
  auto [m, conn_err] = host.Connect();
  if (conn_err) return conn_err;
  auto [s, open_err] = m->OpenService(name, platform::kAccessStart);
  if (open_err) {
    return errs::Error(open_err.kind(),
                       "could not access service: " + open_err.text());
  }
  if (auto err = s->Start()) {
    return errs::Error(err.kind(), "could not start service: " + err.text());
  }
  return {};
}

errs::Error controlService(platform::ServiceHost& host, const std::string& name,
                           uint32_t c, platform::State to, WaitOptions opts) {
  auto [m, conn_err] = host.Connect();
  if (conn_err) return conn_err;
  // Query access is asked for besides control because the wait loop polls the status with Query.
  auto [s, open_err] =
      m->OpenService(name, platform::kAccessControl | platform::kAccessQuery);
  if (open_err) {
    return errs::Error(open_err.kind(),
                       "could not access service: " + open_err.text());
  }
  // The status Control returns is checked first, so a service already in state to returns with no
  // sleep or query.
  auto [status, control_err] = s->Control(c);
  if (control_err) {
    return errs::Error(control_err.kind(),
                       "could not send control=" + std::to_string(c) + ": " +
                           control_err.text());
  }
  // The timeout counts from after the control was sent.
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  while (status.state != to) {
    // Checked before each sleep: with timeout 10000 ms and poll 300 ms, the last query lands near
    // 10200 ms, after about 34 queries, before the timeout error.
    if (deadline < std::chrono::steady_clock::now()) {
      return errs::Error("timeout waiting for service to go to state=" +
                         std::to_string(static_cast<uint32_t>(to)));
    }
    std::this_thread::sleep_for(opts.poll);
    auto [now, query_err] = s->Query();
    if (query_err) {
      return errs::Error("could not retrieve service status: " +
                         query_err.text());
    }
    status = now;
  }
  return {};
}

}  // namespace kv_hl7socket
