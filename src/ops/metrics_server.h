// The metrics endpoint: with the setting metricsListen ("127.0.0.1:9464",
// or a port alone, which means loopback), the gateway answers
// "GET /metrics" over HTTP with the Prometheus text format: the process's
// counters (runtime/metrics/metrics.h) and, read from disk at each scrape,
// the spool's depth and oldest age per port. One small thread accepts and
// answers one request per connection; the intake only bumps its counters.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ops/status.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "support/errs/errs.h"

namespace ops {

inline constexpr char kMetricsListenKey[] = "metricsListen";

struct ListenAddress {
  std::string ipv4 = "127.0.0.1";
  int port = 0;
};

// The address metricsListen asks for: "host:port" with an IPv4 address,
// or a port alone (loopback). An error naming the value otherwise.
std::pair<ListenAddress, errs::Error> ParseMetricsListen(
    const std::string& value);

// The exposition text of the counters and of the spool status s.
std::string Exposition(const GatewayStatus& s);

class MetricsServer {
 public:
  // Listens on at and serves until destroyed; the spool of dataDir is read
  // through env at each scrape.
  static std::pair<std::unique_ptr<MetricsServer>, errs::Error> Start(
      const ListenAddress& at, std::filesystem::path dataDir,
      platform::Env* env);
  ~MetricsServer();
  int Port() const { return listener_->Port(); }

 private:
  MetricsServer(std::unique_ptr<platform::Listener> l,
                std::filesystem::path dataDir, platform::Env* env);
  void serve();
  void answer(platform::Conn& conn);

  std::unique_ptr<platform::Listener> listener_;
  const std::filesystem::path dataDir_;
  platform::Env* const env_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ops
