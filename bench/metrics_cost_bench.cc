// What serving metrics costs the intake: the real program ("kv_hl7socket
// debug --data DIR") measured in pairs of runs, once without a metrics
// endpoint and once with one that a scraper reads every second, as a
// Prometheus server would. Each pair runs in alternating order on the same
// file system, so the machine's drift falls on both; the table gives the
// medians, their ratio and the program's CPU time per message.
//
//   metrics_cost_bench --program PATH [--dir DIR] [--seconds S] [--runs N]
//                      [--every MS]
// DIR defaults to /dev/shm, where the disk does not hide the CPU cost.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hl7load.h"
#include "platform/socket.h"
#include "program_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kSettings[] =
    R"({"logAck": false, "mllpEndBytes": [28, 13], )"
    R"("mllpReplyBytes": [28, 13], "mllpStartBytes": [11], )"
    R"("skipAck": false, "user": "user name goes here")";

// Reads http://127.0.0.1:port/metrics every period until stopped; counts
// the scrapes that returned a body.
class Scraper {
 public:
  Scraper(int port, std::chrono::milliseconds every)
      : port_(port), every_(every), thread_([this] { run(); }) {}
  ~Scraper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  int Scrapes() const { return scrapes_; }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, every_, [&] { return stop_; })) {
      lock.unlock();
      if (scrapeOnce()) ++scrapes_;
      lock.lock();
    }
  }
  bool scrapeOnce() {
    const auto deadline = platform::Clock::now() + 5s;
    auto [conn, err] = platform::Dial("127.0.0.1", port_, deadline);
    if (err) return false;
    if (conn->Write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    deadline)) {
      return false;
    }
    std::string reply;
    char buf[8192];
    for (;;) {
      auto [n, rerr] = conn->Read(buf, sizeof buf, deadline);
      if (rerr) break;
      reply.append(buf, n);
    }
    return reply.starts_with("HTTP/1.1 200") &&
           reply.find("kv_hl7socket_messages_acknowledged_total") !=
               std::string::npos;
  }

  const int port_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int> scrapes_{0};
  std::thread thread_;
};

struct Measured {
  double rate = 0;       // acknowledged messages a second
  double cpuMicros = 0;  // the program's CPU time per message
  int scrapes = 0;
};

// One run of the program in a fresh directory under base, loaded by conns
// connections for duration; with metrics, scraped every period.
Measured RunOnce(const fs::path& program, const fs::path& base, bool metrics,
                 int conns, std::chrono::milliseconds duration,
                 std::chrono::milliseconds every) {
  std::string pattern = (base / "kvmetricsXXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path dir = pattern;
  const int port = kv_hl7socket::FreePort();
  const int mport = kv_hl7socket::FreePort();
  fs::create_directories(dir / ("port" + std::to_string(port)));
  std::string settings = kSettings;
  if (metrics)
    settings += R"(, "metricsListen": ")" + std::to_string(mport) + "\"";
  std::ofstream(dir / "conninfo.json") << settings << "}";
  pid_t pid = kv_hl7socket::Spawn(program, {"debug", "--data", dir.string()},
                                  dir / "out.txt", dir / "err.txt");
  auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (pid > 0 && !kv_hl7socket::Accepting(port)) {
    if (std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "the program does not listen; see %s\n",
                   dir.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(20ms);
  }
  std::optional<Scraper> scraper;
  if (metrics) scraper.emplace(mport, every);
  hl7load::LoadOptions o;
  o.port = port;
  o.connections = conns;
  o.duration = duration;
  o.messageBytes = 1024;
  double cpu = kv_hl7socket::CpuSeconds(pid);
  auto [r, err] = hl7load::Run(o);
  double used = kv_hl7socket::CpuSeconds(pid) - cpu;
  Measured m;
  if (scraper) m.scrapes = scraper->Scrapes();
  scraper.reset();
  kv_hl7socket::Interrupt(pid);
  fs::remove_all(dir);
  if (err || r.messages == 0) {
    std::fprintf(stderr, "load: %s\n", err ? err.text().c_str() : "nothing");
    std::exit(1);
  }
  m.rate = r.messagesPerSecond;
  m.cpuMicros = used * 1e6 / static_cast<double>(r.messages);
  return m;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Args {
  fs::path program, dir = "/dev/shm";
  int seconds = 3, runs = 3, everyMs = 1000;
};

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--program") {
      a.program = v;
    } else if (k == "--dir") {
      a.dir = v;
    } else if (k == "--seconds") {
      a.seconds = std::atoi(v.c_str());
    } else if (k == "--runs") {
      a.runs = std::atoi(v.c_str());
    } else if (k == "--every") {
      a.everyMs = std::atoi(v.c_str());
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || a.program.empty() || a.seconds < 1 || a.runs < 1 ||
      a.everyMs < 1) {
    return std::nullopt;
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: %s --program PATH [--dir DIR] [--seconds S] "
                 "[--runs N] [--every MS]\n",
                 argv[0]);
    return 2;
  }
  std::printf(
      "Intake of 1 KB messages with and without a metrics scraper (every %d "
      "ms), %s, medians of %d paired runs of %d s\n\n",
      args->everyMs, args->dir.c_str(), args->runs, args->seconds);
  std::printf(
      "| Connections | Without msg/s | With msg/s | Ratio | CPU µs/msg "
      "without | with | Scrapes |\n|---|---|---|---|---|---|---|\n");
  for (int conns : {1, 8}) {
    std::vector<double> off, on, offCpu, onCpu;
    int scrapes = 0;
    for (int run = 0; run < args->runs; ++run) {
      for (bool metrics : {run % 2 == 0, run % 2 != 0}) {
        Measured m = RunOnce(args->program, args->dir, metrics, conns,
                             std::chrono::seconds(args->seconds),
                             std::chrono::milliseconds(args->everyMs));
        (metrics ? on : off).push_back(m.rate);
        (metrics ? onCpu : offCpu).push_back(m.cpuMicros);
        scrapes += m.scrapes;
      }
    }
    std::printf("| %d | %.0f | %.0f | %.3f | %.1f | %.1f | %d |\n", conns,
                Median(off), Median(on), Median(on) / Median(off),
                Median(offCpu), Median(onCpu), scrapes);
    std::fflush(stdout);
  }
  return 0;
}
