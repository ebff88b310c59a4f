// The metrics endpoint's pieces without the program: the listen setting,
// and the latency histogram as the exposition shows it.
#include "runtime/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/metrics_server.h"
#include "platform/env.h"
#include "runtime/metrics/health.h"
#include "test_util/temp_dir.h"

namespace ops {
namespace {

using ::testing::HasSubstr;

TEST(MetricsListenTest, PortAloneIsLoopbackOthersNeedAnAddress) {
  struct Case {
    std::string value, ipv4;
    int port;  // 0: refused
  } cases[] = {
      {"9464", "127.0.0.1", 9464},
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"", "", 0},
      {"0", "", 0},
      {"65536", "", 0},
      {"9464x", "", 0},
      {":9464", "", 0},
      {"127.0.0.1:", "", 0},
      {"localhost:http", "", 0},
  };
  for (const auto& c : cases) {
    auto [at, err] = ParseMetricsListen(c.value);
    if (c.port == 0) {
      EXPECT_TRUE(err) << c.value;
      continue;
    }
    ASSERT_FALSE(err) << c.value;
    EXPECT_EQ(at.ipv4, c.ipv4);
    EXPECT_EQ(at.port, c.port);
  }
}

// Buckets are cumulative, +Inf and the count agree, and a latency on a
// bound falls into that bucket.
TEST(MetricsExpositionTest, LatencyHistogramIsCumulative) {
  metrics::PortCounters& c = metrics::Port(41001);
  c.Acknowledged(std::chrono::microseconds(500));  // on the 0.0005 bound
  c.Acknowledged(std::chrono::milliseconds(3));
  c.Acknowledged(std::chrono::seconds(9));  // above every bound
  const std::string text = Exposition(GatewayStatus{});
  const std::string p = "kv_hl7socket_ack_latency_seconds";
  for (const std::string& line :
       {p + "_bucket{port=\"41001\",le=\"0.0005\"} 1\n",
        p + "_bucket{port=\"41001\",le=\"0.0025\"} 1\n",
        p + "_bucket{port=\"41001\",le=\"0.005\"} 2\n",
        p + "_bucket{port=\"41001\",le=\"5\"} 2\n",
        p + "_bucket{port=\"41001\",le=\"+Inf\"} 3\n",
        p + "_count{port=\"41001\"} 3\n", p + "_sum{port=\"41001\"} 9.0035\n",
        std::string("kv_hl7socket_messages_acknowledged_total{port=\"41001\"} "
                    "3\n")}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

// What a balancer's check gets: 503 with the reason while a port does not
// accept (or none has started), 200 once every one does.
TEST(MetricsHealthTest, HealthAnswersByThePortsStates) {
  test_util::TempDir dir("kv_health");
  auto [server, err] = MetricsServer::Start({"127.0.0.1", 0}, dir.path(),
                                            platform::Env::Default());
  ASSERT_FALSE(err) << err.text();
  auto get = [&] {
    const auto deadline = platform::Clock::now() + std::chrono::seconds(10);
    auto [c, derr] = platform::Dial("127.0.0.1", server->Port(), deadline);
    if (derr) return std::string();
    c->Write("GET /health HTTP/1.0\r\n\r\n", deadline);
    std::string reply;
    char buf[2048];
    for (;;) {
      auto [n, rerr] = c->Read(buf, sizeof buf, deadline);
      if (rerr) return reply;
      reply.append(buf, n);
    }
  };
  EXPECT_THAT(get(), HasSubstr("HTTP/1.1 503 Service Unavailable"));
  EXPECT_THAT(get(), HasSubstr("no port started"));
  health::SetPort(5932, health::PortState::kRefusing, "disk full");
  EXPECT_THAT(get(), HasSubstr("port 5932: refusing (disk full)"));
  health::SetPort(5932, health::PortState::kAccepting);
  const std::string ok = get();
  EXPECT_THAT(ok, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(ok, HasSubstr("\r\n\r\nok\nport 5932: accepting\n"));
}

}  // namespace
}  // namespace ops
