// Ports are few and each listener looks its counters up once, so a map
// under a mutex is enough; the counters themselves never move.
#include "runtime/metrics/metrics.h"

#include <cstring>

namespace metrics {
namespace {

std::mutex mu;
// Never destroyed: connections count into them until the process ends.
auto* ports = new std::map<int, std::unique_ptr<PortCounters>>;

}  // namespace

void PortCounters::Dropped(const char* cause) {
  for (size_t i = 0; i < kDropCauses.size(); ++i) {
    if (cause && std::strcmp(cause, kDropCauses[i]) == 0) {
      dropped[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

void PortCounters::Acknowledged(std::chrono::nanoseconds latency) {
  acknowledged.fetch_add(1, std::memory_order_relaxed);
  const double s = std::chrono::duration<double>(latency).count();
  size_t i = 0;
  while (i < kAckBuckets.size() && s > kAckBuckets[i]) ++i;
  ackBuckets[i].fetch_add(1, std::memory_order_relaxed);
  ackNanos.fetch_add(static_cast<uint64_t>(latency.count()),
                     std::memory_order_relaxed);
  ackCount.fetch_add(1, std::memory_order_relaxed);
}

PortCounters& Port(int port) {
  std::lock_guard lock(mu);
  auto& p = (*ports)[port];
  if (!p) p = std::make_unique<PortCounters>();
  return *p;
}

UploadCounters& Upload() {
  static auto* u = new UploadCounters;
  return *u;
}

std::vector<std::pair<int, const PortCounters*>> Ports() {
  std::lock_guard lock(mu);
  std::vector<std::pair<int, const PortCounters*>> out;
  for (const auto& [port, c] : *ports) out.emplace_back(port, c.get());
  return out;
}

}  // namespace metrics
