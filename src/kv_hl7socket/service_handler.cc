// The handler takes requests only after the gateway's Start has returned;
// requests that come earlier wait in the queue (the manager sends none
// while start pending is reported, as it accepts no control).
#include "kv_hl7socket/service_handler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/logwriter/log.h"

namespace kv_hl7socket {

using platform::State;

platform::Handler::Result KvMllpSrv::Execute(
    const std::vector<std::string>& args, platform::RequestQueue* r,
    const platform::StatusSink& changes) {
  // Logged here, where the process is known to run as the service.
  elog_.Info(1, "starting " + name_ + " service");
  changes(platform::Status{State::kStartPending, 0, 1, kStartWaitHintMs});
  std::shared_ptr<Gateway> gateway = gateway_();
  gateway->Start();
  // Running first: a manager that knows no pause (systemd) takes it as
  // the end of the start.
  changes(platform::Status{State::kRunning, kAccepted});
  if (gateway->Paused()) changes(platform::Status{State::kPaused, kAccepted});
  if (!r) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  for (;;) {
    platform::ChangeRequest c = r->Take();
    switch (c.cmd) {
      case platform::kInterrogate:
        changes(c.current_status);
        break;
      case platform::kPause:
      case platform::kContinue:
        pause(*gateway, c.cmd == platform::kPause, changes);
        break;
      case platform::kStop:
      case platform::kPreshutdown:
      case platform::kShutdown:
        stop(std::move(gateway), changes);
        return {false, 0};
      default:
        elog_.Error(1, "unexpected control request #" + std::to_string(c.cmd));
    }
  }
}

// Pending states accept no control, as while starting and stopping: the
// manager refuses a control meanwhile rather than queue it.
void KvMllpSrv::pause(Gateway& gateway, bool paused,
                      const platform::StatusSink& changes) {
  changes(
      platform::Status{paused ? State::kPausePending : State::kContinuePending,
                       0, 1, kPauseWaitHintMs});
  errs::Error err = gateway.SetPaused(paused);
  if (err) {
    elog_.Error(
        1, std::string(paused ? "could not pause " : "could not continue ") +
               name_ + ": " + err.text());
  }
  const bool now = err ? gateway.Paused() : paused;
  changes(platform::Status{now ? State::kPaused : State::kRunning, kAccepted});
}

// The process ends once stopped is reported: the gateway's Stop (bounded by
// its own limit) lets the upload in flight finish first, so that no message
// saved on the server stays spooled. Stop, the gateway's destruction (which
// joins its threads) and the writing out of the log run on a thread of their
// own so that this one can tell the manager the stop is progressing until
// all of it is done.
void KvMllpSrv::stop(std::shared_ptr<Gateway> gateway,
                     const platform::StatusSink& changes) {
  uint32_t check_point = 1;
  changes(
      platform::Status{State::kStopPending, 0, check_point, StopWaitHintMs()});
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread stopper([&] {
    gateway->Stop();
    gateway.reset();
    logwriter::FlushOutput();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, progress_every_, [&] { return done; })) {
      changes(platform::Status{State::kStopPending, 0, ++check_point,
                               StopWaitHintMs()});
    }
  }
  stopper.join();
  changes(platform::Status{State::kStopped});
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
