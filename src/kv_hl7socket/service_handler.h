// The service handler and runner: KvMllpSrv reports the service states,
// starts the gateway and stops it on request; runService runs the handler
// under the service manager or in the console, with notable events in the
// event log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/service_host.h"

namespace kv_hl7socket {

// What the handler starts and stops: the whole gateway in the program.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};
using GatewayFactory = std::function<std::shared_ptr<Gateway>()>;

class KvMllpSrv : public platform::Handler {
 public:
  KvMllpSrv(platform::EventLog& elog, std::string name, GatewayFactory gateway)
      : elog_(elog), name_(std::move(name)), gateway_(std::move(gateway)) {}

  // Reports start pending and running, starts a new gateway, then serves
  // requests until a stop or shutdown: it reports stop pending, runs the
  // gateway's Stop (which ends within the gateway's stop limit) and reports
  // stopped.
  Result Execute(const std::vector<std::string>& args,
                 platform::RequestQueue* r,
                 const platform::StatusSink& changes) override;

 private:
  platform::EventLog& elog_;
  std::string name_;
  GatewayFactory gateway_;
};

// Runs KvMllpSrv for service name, in the console when isDebug. Returns
// without a word the error when the event log cannot be opened, and the
// dispatcher's error (of kind kNotAService when the manager did not start
// this process, which leaves no event).
errs::Error runService(platform::ServiceHost& host, const std::string& name,
                       bool isDebug, const GatewayFactory& gateway);

}  // namespace kv_hl7socket
