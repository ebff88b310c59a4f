// The handler takes requests only after the gateway's Start has returned;
// requests that come earlier wait in the queue.
#include "kv_hl7socket/service_handler.h"

#include <chrono>
#include <thread>

namespace kv_hl7socket {

using platform::State;

platform::Handler::Result KvMllpSrv::Execute(
    const std::vector<std::string>& args, platform::RequestQueue* r,
    const platform::StatusSink& changes) {
  // Logged here, where the process is known to run as the service.
  elog_.Info(1, "starting " + name_ + " service");
  changes(platform::Status{State::kStartPending});
  changes(platform::Status{State::kRunning,
                           platform::kAcceptStop | platform::kAcceptShutdown});
  std::shared_ptr<Gateway> gateway = gateway_();
  gateway->Start();
  if (!r) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  for (;;) {
    platform::ChangeRequest c = r->Take();
    switch (c.cmd) {
      case platform::kInterrogate:
        changes(c.current_status);
        break;
      case platform::kStop:
      case platform::kShutdown:
        changes(platform::Status{State::kStopPending});
        // The process ends once stopped is reported: the gateway's Stop
        // (bounded by its own limit) lets the upload in flight finish
        // first, so that no message saved on the server stays spooled.
        gateway->Stop();
        changes(platform::Status{State::kStopped});
        return {false, 0};
      default:
        elog_.Error(1, "unexpected control request #" + std::to_string(c.cmd));
    }
  }
}

errs::Error runService(platform::ServiceHost& host, const std::string& name,
                       bool isDebug, const GatewayFactory& gateway) {
  auto [elog, err] = host.OpenEventLog(name);
  if (err) return err;
  KvMllpSrv handler(*elog, name, gateway);
  errs::Error run_err =
      isDebug ? host.RunConsole(name, handler) : host.RunService(name, handler);
  if (run_err.kind() == errs::Kind::kNotAService) return run_err;
  if (run_err) {
    elog->Error(1, name + " service failed: " + run_err.text());
    return run_err;
  }
  elog->Info(1, name + " service stopped");
  return {};
}

}  // namespace kv_hl7socket
