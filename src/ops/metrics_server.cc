// A request is read up to its blank line, within a short deadline and a
// small size, so a client that stalls or floods ties up the endpoint for
// two seconds at most and never the intake.
#include "ops/metrics_server.h"

#include <cstdio>
#include <sstream>

#include "runtime/metrics/health.h"
#include "runtime/metrics/metrics.h"

namespace ops {
namespace {

// Checked before each read, so a request can grow past this by up to one buffer (2048 bytes)
// before the connection is dropped unanswered.
constexpr size_t kMaxRequest = 8192;
// One deadline covers reading the request and writing the answer.
constexpr auto kRequestDeadline = std::chrono::seconds(2);

// "9464" gives 9464. "0" and "65536" fail the range check, and "+80" and " 80" fail the digit
// check. Five characters at most keeps p from overflowing an int.
std::optional<int> portOf(const std::string& s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int p = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return std::nullopt;
  return p;
}

// Prometheus floats: integers as they are, others with enough digits.
std::string num(double v) {
  // %.9g keeps nine significant digits: 0.005 prints as "0.005", 1.0 as "1", and 1e-10 as "1e-10".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Collects the exposition text. Family writes the HELP and TYPE lines and Sample writes one sample
// line, each name taking the kv_hl7socket_ prefix. A family must be written before its samples.
class Writer {
 public:
  void Family(const std::string& name, const char* type, const char* help) {
    o_ << "# HELP kv_hl7socket_" << name << " " << help << "\n"
       << "# TYPE kv_hl7socket_" << name << " " << type << "\n";
  }
  void Sample(const std::string& name, const std::string& labels,
              const std::string& value) {
    o_ << "kv_hl7socket_" << name;
    // A sample with no labels, such as signin_failures_total, is written without braces.
    if (!labels.empty()) o_ << "{" << labels << "}";
    o_ << " " << value << "\n";
  }
  std::string Text() const { return o_.str(); }

 private:
  std::ostringstream o_;
};

// portLabel(9464) gives port="9464", which the callers join with further labels after a comma.
std::string portLabel(int port) {
  return "port=\"" + std::to_string(port) + "\"";
}

}  // namespace

std::pair<ListenAddress, errs::Error> ParseMetricsListen(
    const std::string& value) {
  ListenAddress at;
  const size_t colon = value.rfind(':');
  std::optional<int> port =
      portOf(colon == std::string::npos ? value : value.substr(colon + 1));
  if (colon != std::string::npos) at.ipv4 = value.substr(0, colon);
  if (!port || at.ipv4.empty()) {
    return {
        {},
        errs::Error("metricsListen in conninfo.json must be a port or "
                    "an IPv4 address and port (\"127.0.0.1:9464\"), not \"" +
                    value + "\"")};
  }
  at.port = *port;
  return {at, {}};
}

namespace {

// Reads a counter that other threads raise.
template <typename Atomic>
auto load(const Atomic& a) {
  // Relaxed loads read each counter on its own, so figures from different counters in one scrape
  // need not agree with each other.
  return a.load(std::memory_order_relaxed);
}

// What each port's intake has counted: messages, bytes, connections,
// dropped frames and the time to each acknowledgement.
void intakeFamilies(
    Writer& w,
    const std::vector<std::pair<int, const metrics::PortCounters*>>& ports) {
  // Writes one family, then one sample per port, taking each value from the given lambda.
  auto perPort = [&](const std::string& name, const char* type,
                     const char* help, auto value) {
    w.Family(name, type, help);
    for (const auto& [port, c] : ports) {
      w.Sample(name, portLabel(port), std::to_string(value(*c)));
    }
  };
  perPort("messages_received_total", "counter",
          "Messages received whole, per listening port.",
          [&](const auto& c) { return load(c.received); });
  perPort("messages_acknowledged_total", "counter",
          "Messages stored and acknowledged.",
          [&](const auto& c) { return load(c.acknowledged); });
  perPort("messages_refused_total", "counter",
          "Messages that could not be stored (no acknowledgement sent).",
          [&](const auto& c) { return load(c.refused); });
  perPort("received_bytes_total", "counter",
          "Bytes of the frames of received messages.",
          [&](const auto& c) { return load(c.bytes); });
  perPort("connections_open", "gauge", "Sender connections open now.",
          [&](const auto& c) { return load(c.connectionsOpen); });

  w.Family("frames_dropped_total", "counter",
           "Frames dropped with their connection, by cause.");
  for (const auto& [port, c] : ports) {
    // Every cause is written for every port, zero counts included.
    for (size_t i = 0; i < metrics::kDropCauses.size(); ++i) {
      w.Sample("frames_dropped_total",
               portLabel(port) + ",cause=\"" + metrics::kDropCauses[i] + "\"",
               std::to_string(load(c->dropped[i])));
    }
  }

  w.Family("ack_latency_seconds", "histogram",
           "From a message received whole to its acknowledgement written.");
  for (const auto& [port, c] : ports) {
    // Buckets are cumulative. With raw counts 3 and 2 in two bounds and 1 beyond them, the lines
    // read 3, 5, and then 6 for +Inf.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < metrics::kAckBuckets.size(); ++i) {
      cumulative += load(c->ackBuckets[i]);
      w.Sample("ack_latency_seconds_bucket",
               portLabel(port) + ",le=\"" + num(metrics::kAckBuckets[i]) + "\"",
               std::to_string(cumulative));
    }
    // ackBuckets has one slot past the last bound, for latencies above it.
    cumulative += load(c->ackBuckets[metrics::kAckBuckets.size()]);
    // The count is read apart from the buckets: taking the buckets' sum
    // keeps the histogram consistent while messages go on.
    w.Sample("ack_latency_seconds_bucket", portLabel(port) + ",le=\"+Inf\"",
             std::to_string(cumulative));
    w.Sample("ack_latency_seconds_sum", portLabel(port),
             num(static_cast<double>(load(c->ackNanos)) / 1e9));
    w.Sample("ack_latency_seconds_count", portLabel(port),
             std::to_string(cumulative));
  }
}

// The uploader's passes, documents and sign-ins.
void uploadFamilies(Writer& w) {
  // Counters for the whole process, not per port.
  const metrics::UploadCounters& u = metrics::Upload();
  w.Family("upload_passes_total", "counter", "Upload passes by result.");
  w.Sample("upload_passes_total", "result=\"idle\"",
           std::to_string(load(u.passesIdle)));
  w.Sample("upload_passes_total", "result=\"uploaded\"",
           std::to_string(load(u.passesUploaded)));
  w.Sample("upload_passes_total", "result=\"failed\"",
           std::to_string(load(u.passesFailed)));
  w.Family("documents_total", "counter",
           "Documents saved by the server, or refused and set aside.");
  w.Sample("documents_total", "result=\"uploaded\"",
           std::to_string(load(u.documentsUploaded)));
  w.Sample("documents_total", "result=\"rejected\"",
           std::to_string(load(u.documentsRejected)));
  w.Family("signin_failures_total", "counter",
           "Upload passes whose sign-in failed.");
  w.Sample("signin_failures_total", "", std::to_string(load(u.signInFailures)));
}

// What the status view found in the spool, per port.
void spoolFamilies(Writer& w, const GatewayStatus& s) {
  w.Family("port_up", "gauge",
           "1 while the port listens and stores messages; 0 while it "
           "refuses them or did not start.");
  for (const auto& p : s.ports) {
    // Only "listening" counts as up. "opening", "paused", any other state, and no recorded state
    // all give 0.
    w.Sample("port_up", portLabel(p.port), p.state == "listening" ? "1" : "0");
  }
  w.Family("spool_messages", "gauge", "Messages waiting to be uploaded.");
  for (const auto& p : s.ports) {
    w.Sample("spool_messages", portLabel(p.port), std::to_string(p.waiting));
  }
  w.Family("spool_bytes", "gauge", "Bytes of the messages waiting.");
  for (const auto& p : s.ports) {
    w.Sample("spool_bytes", portLabel(p.port), std::to_string(p.waitingBytes));
  }
  w.Family("spool_oldest_age_seconds", "gauge",
           "Age of the oldest waiting message; 0 when none waits.");
  for (const auto& p : s.ports) {
    w.Sample("spool_oldest_age_seconds", portLabel(p.port),
             std::to_string(p.oldestAgeSeconds.value_or(0)));
  }
  w.Family("rejected_messages", "gauge",
           "Messages the server refused, set aside for an operator.");
  for (const auto& p : s.ports) {
    w.Sample("rejected_messages", portLabel(p.port),
             std::to_string(p.rejected));
  }
}

}  // namespace

std::string Exposition(const GatewayStatus& s) {
  // Every port of the spool shows its counters, zeros included.
  for (const auto& p : s.ports) metrics::Port(p.port);
  Writer w;
  intakeFamilies(w, metrics::Ports());
  uploadFamilies(w);
  spoolFamilies(w, s);
  return w.Text();
}

std::pair<std::unique_ptr<MetricsServer>, errs::Error> MetricsServer::Start(
    const ListenAddress& at, std::filesystem::path dataDir,
    platform::Env* env) {
  // The listener opens before the object exists. On failure, the caller gets null and the error,
  // and no thread starts.
  auto [l, err] = platform::Listener::Open(at.port, at.ipv4);
  if (err) return {nullptr, err};
  return {std::unique_ptr<MetricsServer>(
              new MetricsServer(std::move(l), std::move(dataDir), env)),
          errs::Error()};
}

MetricsServer::MetricsServer(std::unique_ptr<platform::Listener> l,
                             std::filesystem::path dataDir, platform::Env* env)
    : listener_(std::move(l)),
      dataDir_(std::move(dataDir)),
      env_(env),
      thread_([this] { serve(); }) {}

MetricsServer::~MetricsServer() {
  // stop_ is raised before Close. serve, woken by Accept's error, then returns instead of sleeping
  // and looping, and join can finish.
  stop_ = true;
  listener_->Close();
  thread_.join();
}

void MetricsServer::serve() {
  while (!stop_) {
    auto [conn, err] = listener_->Accept();
    if (err) {
      if (stop_) return;
      // Out of descriptors for now: the intake needs them more.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Requests are answered one at a time on this thread, so a slow client holds the next one up
    // to its deadline.
    answer(*conn);
  }
}

void MetricsServer::answer(platform::Conn& conn) {
  const auto deadline = platform::Clock::now() + kRequestDeadline;
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos) {
    if (req.size() > kMaxRequest) return;
    auto [n, err] = conn.Read(buf, sizeof buf, deadline);
    // A read error or the deadline passing drops the connection without an answer.
    if (err) return;
    req.append(buf, n);
  }
  // Only the request line is used; headers and any body are ignored.
  const std::string line = req.substr(0, req.find("\r\n"));
  std::string status = "200 OK", body;
  if (!line.starts_with("GET ")) {
    status = "405 Method Not Allowed";
  } else if (line.starts_with("GET /metrics ") ||
             line.starts_with("GET /metrics?")) {
    // Collect reads the spool from disk on every scrape.
    body = Exposition(Collect(env_, dataDir_, env_->Now()));
  } else if (line.starts_with("GET /health ")) {
    // For load balancers: any answer but 200 takes the gateway out.
    health::Verdict v = health::Check();
    if (!v.healthy) status = "503 Service Unavailable";
    body = std::move(v.text);
  } else {
    status = "404 Not Found";
    body = "kv_hl7socket serves /metrics and /health\n";
  }
  // Every answer, health and errors included, gets the same content type. Content-Length is the
  // body's byte count, and the connection is closed after one answer.
  const std::string head =
      "HTTP/1.1 " + status +
      "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"
      "\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  conn.Write(head + body, deadline);
}

}  // namespace ops
