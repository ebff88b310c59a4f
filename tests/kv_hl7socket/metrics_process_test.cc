// The metrics endpoint of the real program: what it serves passes
// promtool's check, a real Prometheus server (loopback only, scraping
// every second) finds the acknowledged messages in it, and a wrong
// metricsListen costs only the metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "kv_hl7socket/ops_process.h"

namespace ops_test {
namespace {

using ::testing::HasSubstr;

// The reply (head and body) to "GET path" on 127.0.0.1:port; "" on failure.
std::string HttpGet(int port, const std::string& path) {
  const auto deadline = platform::Clock::now() + Ms(5000);
  auto [conn, err] = platform::Dial("127.0.0.1", port, deadline);
  if (err) return "";
  if (conn->Write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                  deadline)) {
    return "";
  }
  std::string reply;
  char buf[8192];
  for (;;) {
    auto [n, rerr] = conn->Read(buf, sizeof buf, deadline);
    if (rerr) break;
    reply.append(buf, n);
  }
  return reply;
}

std::string Body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string WithMetrics(const std::string& listen) {
  std::string s = kIntakeSettings;
  return s.substr(0, s.size() - 1) + R"(, "metricsListen": )" + listen + "}";
}

TEST_F(OpsTest, MetricsPassPromtoolAndPrometheusScrapesThem) {
  if (std::system("test -x /usr/bin/promtool && test -x /usr/bin/prometheus") !=
      0) {
    GTEST_SKIP() << "Prometheus is not installed";
  }
  const int mport = kv_hl7socket::FreePort();
  Prepare(data_, WithMetrics("\"" + std::to_string(mport) + "\""));
  pid_t gw = StartGateway({"--data", data_.string()}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  for (const char* id : {"M1", "M2", "M3"}) {
    ASSERT_THAT(SendOne(port_, id), HasSubstr(std::string("MSA|AA|") + id));
  }
  ASSERT_TRUE(
      WaitFor([&] { return kv_hl7socket::Accepting(mport); }, Ms(15000)))
      << Out("gw");
  const std::string p = "port=\"" + std::to_string(port_) + "\"";
  // The counters move just after each acknowledgement is written, so the
  // sender may see its last one a moment before a scrape counts it.
  std::string reply;
  WaitFor(
      [&] {
        reply = HttpGet(mport, "/metrics");
        return reply.find("kv_hl7socket_messages_acknowledged_total{" + p +
                          "} 3\n") != std::string::npos;
      },
      Ms(5000));
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(reply, HasSubstr("text/plain; version=0.0.4"));
  const std::string text = Body(reply);
  for (const std::string& sample :
       {"kv_hl7socket_messages_acknowledged_total{" + p + "} 3\n",
        "kv_hl7socket_messages_received_total{" + p + "} 3\n",
        "kv_hl7socket_ack_latency_seconds_count{" + p + "} 3\n",
        "kv_hl7socket_spool_messages{" + p + "} 3\n",
        "kv_hl7socket_frames_dropped_total{" + p + ",cause=\"timeout\"} 0\n"}) {
    EXPECT_THAT(text, HasSubstr(sample));
  }
  std::ofstream(root_ / "metrics.txt") << text;
  const std::string check = "promtool check metrics < '" +
                            (root_ / "metrics.txt").string() + "' > '" +
                            (root_ / "promtool.out").string() + "' 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0)
      << kv_hl7socket::ReadFile(root_ / "promtool.out");
  EXPECT_THAT(HttpGet(mport, "/other"), HasSubstr("404"));

  // A real Prometheus server scrapes the gateway every second.
  const int web = kv_hl7socket::FreePort();
  std::ofstream(root_ / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
         "scrape_configs:\n  - job_name: kv\n    static_configs:\n"
         "      - targets: ['127.0.0.1:"
      << mport << "']\n";
  pid_t prom = Start({"--config.file=" + (root_ / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (root_ / "tsdb").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                     "prometheus", "/usr/bin/prometheus");
  ASSERT_GT(prom, 0);
  const std::string query =
      "/api/v1/query?query=kv_hl7socket_messages_acknowledged_total%7Bport%3D%"
      "22" +
      std::to_string(port_) + "%22%7D";
  std::string answer;
  const bool found = WaitFor(
      [&] {
        answer = Body(HttpGet(web, query));
        return answer.find("\"3\"]") != std::string::npos;
      },
      Ms(60000));
  EXPECT_TRUE(found) << answer << Err("prometheus");
  EXPECT_EQ(Interrupt(gw), 0);
}

// A port whose journal cannot be made listens but stores nothing: status
// names it refusing, with the reason, and is critical; its metric says it
// is down while the healthy port's says up.
TEST_F(OpsTest, APortThatCannotStoreIsDownAndCritical) {
  const int metricsPort = kv_hl7socket::FreePort();
  const int broken = kv_hl7socket::FreePort();
  Prepare(data_, WithMetrics(std::to_string(metricsPort)));
  const fs::path brokenDir = data_ / ("port" + std::to_string(broken));
  fs::create_directories(brokenDir);
  std::ofstream(brokenDir / "journal") << "not a directory";
  pid_t pid = StartGateway({"--data", data_.string()}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  EXPECT_TRUE(SendOne(broken, "B1").find("MSA|AA") == std::string::npos);

  const std::string up =
      "kv_hl7socket_port_up{port=\"" + std::to_string(port_) + "\"} 1";
  const std::string down =
      "kv_hl7socket_port_up{port=\"" + std::to_string(broken) + "\"} 0";
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string body = Body(HttpGet(metricsPort, "/metrics"));
        return body.find(up) != std::string::npos &&
               body.find(down) != std::string::npos;
      },
      Ms(15000)))
      << Body(HttpGet(metricsPort, "/metrics"));
  EXPECT_EQ(Run({"--data", data_.string(), "status", "--json"}, "st"), 2)
      << Out("st");
  EXPECT_THAT(Out("st"), HasSubstr("\"state\": \"refusing\""));
  EXPECT_THAT(Out("st"), HasSubstr("\"state\": \"listening\""));
  EXPECT_THAT(Out("st"), HasSubstr("CRITICAL: port " + std::to_string(broken) +
                                   ": refusing: "));
  EXPECT_EQ(Interrupt(pid), 0);
}

// A value that does not parse, and the number of the intake's own port:
// the intake serves, the metrics alone are not served.
TEST_F(OpsTest, WrongOrTakenMetricsListenCostsOnlyTheMetrics) {
  struct Case {
    std::string listen, logged;
  };
  const std::vector<Case> cases = {
      {"\"localhost:http\"", "mtlbad metricsListen in conninfo.json"},
      {std::to_string(port_), "mtlbad metrics not served:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    Prepare(data_, WithMetrics(c.listen));
    pid_t gw = StartGateway({"--data", data_.string()}, "gw");
    ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
    EXPECT_THAT(SendOne(port_, "W1"), HasSubstr("MSA|AA|W1"));
    EXPECT_EQ(Interrupt(gw), 0);
    EXPECT_THAT(Out("gw"), HasSubstr(c.logged));
  }
}

}  // namespace
}  // namespace ops_test
