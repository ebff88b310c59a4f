// The service handler and runner: KvMllpSrv reports the service states,
// starts the gateway and stops it on request; runService runs the handler
// under the service manager or in the console, with notable events in the
// event log.
#pragma once

#include <chrono>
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
  // Pauses the gateway (true) or lets it go on (false), as "kv_hl7socket
  // pause" and "continue" do elsewhere: returns once the ports are shut or
  // open again. A gateway that cannot pause refuses.
  virtual errs::Error SetPaused(bool paused) {
    (void)paused;
    return errs::Error("pausing is not available");
  }
  // Whether the gateway is paused (a pause outlives a restart).
  virtual bool Paused() { return false; }
};
using GatewayFactory = std::function<std::shared_ptr<Gateway>()>;

// How long the manager is told a start may take: making the gateway reads
// the settings, and its Start returns within the gateway's start limit.
inline constexpr uint32_t kStartWaitHintMs = 15000;
// How long the manager is told a pause or a continue may take: the gateway
// looks for it a few times a second and shuts or opens its ports.
inline constexpr uint32_t kPauseWaitHintMs = 10000;

class KvMllpSrv : public platform::Handler {
 public:
  // The controls a running or paused service takes: a shutdown announced
  // ahead (preshutdown, which the manager waits for as long as the
  // registration asks) as well as the late one, and pause and continue.
  static constexpr uint32_t kAccepted =
      platform::kAcceptStop | platform::kAcceptPauseAndContinue |
      platform::kAcceptShutdown | platform::kAcceptPreshutdown;

  // While the gateway stops, stop pending is reported again every
  // progress_every with a higher check point.
  KvMllpSrv(platform::EventLog& elog, std::string name, GatewayFactory gateway,
            std::chrono::milliseconds progress_every = kProgressEvery)
      : elog_(elog),
        name_(std::move(name)),
        gateway_(std::move(gateway)),
        progress_every_(progress_every) {}

  static constexpr std::chrono::milliseconds kProgressEvery{1000};

  // The wait hint of each stop pending: a few periods, so that a late
  // report is not taken for a hung service.
  uint32_t StopWaitHintMs() const {
    return static_cast<uint32_t>(3 * progress_every_.count());
  }

  // Reports start pending, makes and starts a new gateway (which reads the
  // settings: a fatal error there finds start pending reported), reports
  // running (then paused when a pause outlived a restart), then serves
  // requests until a stop, preshutdown or shutdown. A pause or continue
  // reports its pending state, has the gateway pause or go on, and reports
  // paused or running; one the gateway refuses is an error event and leaves
  // the state as it was. At a stop it
  // reports stop pending with a rising check point while the gateway stops,
  // is destroyed and the log is written out (the stop ends within the
  // gateway's stop limit, inside the preshutdown time install registers)
  // and reports stopped last.
  Result Execute(const std::vector<std::string>& args,
                 platform::RequestQueue* r,
                 const platform::StatusSink& changes) override;

 private:
  void pause(Gateway& gateway, bool paused,
             const platform::StatusSink& changes);
  void stop(std::shared_ptr<Gateway> gateway,
            const platform::StatusSink& changes);

  platform::EventLog& elog_;
  std::string name_;
  GatewayFactory gateway_;
  std::chrono::milliseconds progress_every_;
};

// Runs KvMllpSrv for service name, in the console when isDebug. Returns
// without a word the error when the event log cannot be opened, and the
// dispatcher's error (of kind kNotAService when the manager did not start
// this process, which leaves no event).
errs::Error runService(platform::ServiceHost& host, const std::string& name,
                       bool isDebug, const GatewayFactory& gateway);

}  // namespace kv_hl7socket
