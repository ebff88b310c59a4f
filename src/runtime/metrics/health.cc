// The ports' states behind one lock; changes are rare (a port starting, a
// disk filling), so a lock costs the intake nothing per message.
#include "runtime/metrics/health.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace health {
namespace {

struct Registry {
  std::mutex mu;
  std::map<int, std::pair<PortState, std::string>> ports;
  std::atomic<bool> draining{false};
};

Registry& Get() {
  static Registry* r = new Registry;  // never destroyed: tasks may outlive main
  return *r;
}

}  // namespace

void SetPort(int port, PortState state, const std::string& reason) {
  Registry& r = Get();
  std::lock_guard lock(r.mu);
  r.ports[port] = {state, reason};
}

void RemovePort(int port) {
  Registry& r = Get();
  std::lock_guard lock(r.mu);
  r.ports.erase(port);
}

void SetDraining(bool draining) { Get().draining = draining; }
bool Draining() { return Get().draining; }

Verdict Check() {
  Registry& r = Get();
  std::lock_guard lock(r.mu);
  Verdict v;
  v.healthy = !r.ports.empty() && !r.draining;
  if (r.draining) v.text += "draining: paused, no new connection\n";
  if (r.ports.empty()) v.text += "no port started\n";
  for (const auto& [port, state] : r.ports) {
    v.text += "port " + std::to_string(port) + ": ";
    switch (state.first) {
      case PortState::kAccepting:
        v.text += "accepting\n";
        continue;
      case PortState::kNotStarted:
        v.text += "not started";
        break;
      case PortState::kRefusing:
        v.text += "refusing";
        break;
    }
    v.healthy = false;
    v.text += state.second.empty() ? "\n" : " (" + state.second + ")\n";
  }
  if (v.healthy) v.text = "ok\n" + v.text;
  return v;
}

}  // namespace health
