// The process's counters for the metrics endpoint: per port, messages
// received, acknowledged and refused, bytes, frames dropped by cause,
// connections open and the acknowledgement latency; for the uploader,
// passes and documents by result and failed sign-ins. The intake counts
// with relaxed atomics on objects it looks up once per connection, so
// counting costs it a few uncontended increments per message and no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace metrics {

// Upper bounds (seconds) of the acknowledgement latency buckets.
inline constexpr std::array<double, 12> kAckBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

inline constexpr std::array<const char*, 5> kDropCauses = {
    "framing", "too_large", "timeout", "budget", "not_hl7"};

struct PortCounters {
  std::atomic<uint64_t> received{0}, acknowledged{0}, refused{0}, bytes{0};
  std::atomic<int64_t> connectionsOpen{0};
  std::array<std::atomic<uint64_t>, kDropCauses.size()> dropped{};
  // Cumulative only when shown: each bucket here counts its own range,
  // the last one everything above the highest bound.
  std::array<std::atomic<uint64_t>, kAckBuckets.size() + 1> ackBuckets{};
  std::atomic<uint64_t> ackCount{0}, ackNanos{0};

  void Dropped(const char* cause);
  void Acknowledged(std::chrono::nanoseconds latency);
};

struct UploadCounters {
  std::atomic<uint64_t> passesIdle{0}, passesUploaded{0}, passesFailed{0};
  std::atomic<uint64_t> documentsUploaded{0}, documentsRejected{0};
  std::atomic<uint64_t> signInFailures{0};
};

// The counters of the process, created on first use and never destroyed.
PortCounters& Port(int port);
UploadCounters& Upload();
// Every port counted so far, in port order, for the exposition.
std::vector<std::pair<int, const PortCounters*>> Ports();

}  // namespace metrics
