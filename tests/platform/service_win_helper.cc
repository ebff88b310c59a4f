// A tiny service for the Windows service host test: it runs under the
// dispatcher, reports running (accepting stop and shutdown), answers a
// user-defined control c by reporting running with the wait hint c (so the
// test can see the control arrived), and on stop ends with the
// service-specific exit code 7. The control 201 acts out a fatal error: the
// service is reported stopped with the service-specific exit code 9 and the
// process ends at once with status 1. Started from a console, the dispatcher
// fails; the program then prints why and ends with exit status 3.
#include <cstdio>
#include <cstdlib>

#include "platform/win32/service_host_win.h"

namespace {

// Any name will do: a service of its own process is the one it was started
// as.
constexpr char kName[] = "kv_service_win_test";

class TestHandler : public platform::Handler {
 public:
  explicit TestHandler(platform::ServiceHost& host) : host_(host) {}

  Result Execute(const std::vector<std::string>&, platform::RequestQueue* r,
                 const platform::StatusSink& changes) override {
    using platform::State;
    const platform::Status running{
        State::kRunning, platform::kAcceptStop | platform::kAcceptShutdown};
    changes(platform::Status{State::kStartPending});
    changes(running);
    for (;;) {
      platform::ChangeRequest c = r->Take();
      switch (c.cmd) {
        case platform::kInterrogate:
          changes(c.current_status);
          break;
        case platform::kStop:
        case platform::kShutdown:
          changes(platform::Status{State::kStopPending});
          changes(platform::Status{State::kStopped});
          return {true, 7};
        case 201:
          host_.ReportFatalStop(9);
          std::_Exit(1);
        default: {
          platform::Status marked = running;
          marked.wait_hint = c.cmd;
          changes(marked);
        }
      }
    }
  }

 private:
  platform::ServiceHost& host_;
};

}  // namespace

int main() {
  platform::WinServiceHost host;
  TestHandler handler(host);
  errs::Error err = host.RunService(kName, handler);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 3;
  }
  return 0;
}
