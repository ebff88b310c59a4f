// Intake benchmark: messages per second and acknowledgement latency of one
// port, served in this process and loaded by hl7load over loopback, with the
// data directory on tmpfs (the gateway's own cost) and on the real disk
// (durable). Also measures the disk's rate of durable 1 KB file writes, the
// limit for one connection that waits for each acknowledgement. TLS rows
// run beside plain ones on tmpfs: throughput, and connections set up per
// second with one message each.
//   intake_bench [--shm DIR] [--disk DIR] [--quick] [--only 1-3]
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hl7load.h"
#include "intake/port_listener.h"
#include "platform/env.h"
#include "refserver/test_pki.h"
#include "runtime/logwriter/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct NullSink : logwriter::Sink {
  void WriteLine(std::string_view) override {}
};

fs::path MakeTempDir(const fs::path& base) {
  std::string tmpl = (base / "intake_bench_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot create a directory in %s\n", base.c_str());
    std::exit(1);
  }
  return tmpl;
}

struct Scenario {
  const char* name;
  int conns;
  int count;
  size_t bytes;
  bool tls = false;
  bool perMessage = false;  // a connection for every message
};

// User and system CPU time of the whole process (gateway and load), in
// seconds; the machine's other load does not change it.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Outcome {
  hl7load::LoadResult load;
  double cpuMicrosPerMessage = 0;
};

// Serves one port directory below base and runs the load against it.
Outcome RunScenario(const fs::path& base, const Scenario& s) {
  fs::path data = MakeTempDir(base);
  Outcome result;
  {
    settings::Settings settings(settings::SettingsOptions{data});
    refserver::TestPki pki;
    if (s.tls) {
      errs::Error perr;
      std::tie(pki, perr) = refserver::MakeTestPki(data.string(), {});
      if (perr) {
        std::fprintf(stderr, "%s\n", perr.text().c_str());
        std::exit(1);
      }
      settings.Update([&](const ezjson::Map& m) {
        ezjson::Map entry, ports;
        (*entry)["certFile"] = pki.certFile;
        (*entry)["keyFile"] = pki.keyFile;
        (*ports)["5932"] = entry;
        (*m)["mllpTls"] = ports;
      });
    }
    intake::Pool pool;
    intake::IntakeOptions opts;
    opts.port = 0;
    auto listener =
        intake::NewPortListener(data / "port5932", settings, pool, opts);
    auto [port, err] = listener->Open();
    if (err) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      std::exit(1);
    }
    std::thread listen([&] { listener->Listen(); });
    hl7load::LoadOptions load;
    load.port = port;
    load.connections = s.conns;
    load.messagesPerConnection = s.count;
    load.messageBytes = s.bytes;
    load.tlsCaFile = s.tls ? pki.caFile : "";
    load.connectionPerMessage = s.perMessage;
    double cpu = CpuSeconds();
    auto [r, lerr] = hl7load::Run(load);
    result.cpuMicrosPerMessage =
        (CpuSeconds() - cpu) * 1e6 / static_cast<double>(r.messages);
    if (lerr) {
      std::fprintf(stderr, "%s: %s\n", s.name, lerr.text().c_str());
      std::exit(1);
    }
    result.load = r;
    listener->Stop();
    listen.join();
  }
  fs::remove_all(data);
  return result;
}

// Durable 1 KB file writes per second, one thread: write, flush, rename,
// directory flush.
double DiskRate(const fs::path& base, std::chrono::seconds duration) {
  fs::path dir = MakeTempDir(base);
  std::string data(1024, 'x');
  long n = 0;
  auto start = Clock::now();
  while (Clock::now() - start < duration) {
    std::string name = "f" + std::to_string(n);
    if (auto err = platform::WriteFileDurably(platform::Env::Default(),
                                              dir / ("tmp_" + name), dir / name,
                                              data)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      std::exit(1);
    }
    ++n;
  }
  double rate = static_cast<double>(n) /
                std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove_all(dir);
  return rate;
}

void Print(const char* where, const Scenario& s, const Outcome& o) {
  const auto& r = o.load;
  std::printf(
      "%-6s %-22s %8.0f msg/s %8.1f MB/s  p50 %7.3f ms  p99 %7.3f ms  "
      "cpu %6.1f us/msg\n",
      where, s.name, r.messagesPerSecond, r.megabytesPerSecond, r.p50Ms,
      r.p99Ms, o.cpuMicrosPerMessage);
  std::fflush(stdout);
}

bool Check(const char* what, double got, double want) {
  bool ok = got >= want;
  std::printf("  %-52s %10.1f >= %10.1f  %s\n", what, got, want,
              ok ? "met" : "MISSED");
  return ok;
}

// The targets, the disk runs compared with the durable-write rates measured
// before, between and after them (rates[i] and rates[i + 1] around run i).
bool CheckTargets(const std::vector<Outcome>& onShm,
                  const std::vector<Outcome>& tlsOut,
                  const std::vector<Outcome>& onDisk,
                  const std::vector<double>& rates) {
  auto around = [&](size_t run) { return (rates[run] + rates[run + 1]) / 2; };
  // The 1-connection rate, scaled to the disk's speed around the 8-connection
  // run.
  double oneConnAtEightConnTime =
      onDisk[0].load.messagesPerSecond * around(1) / around(0);

  std::printf("targets:\n");
  bool ok = true;
  ok &= Check("tmpfs, 1 conn, msg/s", onShm[0].load.messagesPerSecond, 8000);
  ok &= Check("tmpfs, 8 conn, msg/s", onShm[1].load.messagesPerSecond, 12000);
  ok &= Check("tmpfs, 1 MB messages, MB/s", onShm[2].load.megabytesPerSecond,
              100);
  ok &= Check("tmpfs, TLS 1 conn, msg/s vs 0.8 x plain",
              tlsOut[0].load.messagesPerSecond,
              0.8 * onShm[0].load.messagesPerSecond);
  ok &= Check("tmpfs, TLS 8 conn, msg/s vs 0.8 x plain",
              tlsOut[1].load.messagesPerSecond,
              0.8 * onShm[1].load.messagesPerSecond);
  ok &= Check("disk, 1 conn, msg/s vs 80% of durable-write rate",
              onDisk[0].load.messagesPerSecond, 0.8 * around(0));
  ok &= Check("disk, 8 conn, msg/s vs 1.5 x 1 conn (same disk speed)",
              onDisk[1].load.messagesPerSecond, 1.5 * oneConnAtEightConnTime);
  return ok;
}

// The command line.
struct Args {
  fs::path shm = "/dev/shm", disk = "/var/tmp";
  bool quick = false;
  int only = 0;  // 1-3: run that scenario on tmpfs only
};

// The arguments, or none when they are not understood.
std::optional<Args> ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--shm" && i + 1 < argc) {
      args.shm = argv[++i];
    } else if (a == "--disk" && i + 1 < argc) {
      args.disk = argv[++i];
    } else if (a == "--quick") {
      args.quick = true;
    } else if (a == "--only" && i + 1 < argc) {
      args.only = std::atoi(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  return args;
}

// Every scenario on tmpfs, then on the disk with the disk's durable-write
// rate measured around each run; prints each, then checks the targets.
bool RunAll(const Args& args, const std::vector<Scenario>& scenarios,
            const std::vector<Scenario>& tlsRows) {
  std::vector<Outcome> onShm, tlsOut, onDisk;
  for (const auto& s : scenarios) {
    onShm.push_back(RunScenario(args.shm, s));
    Print("tmpfs", s, onShm.back());
  }
  // TLS beside plain, on tmpfs, in the same run.
  for (const auto& s : tlsRows) {
    tlsOut.push_back(RunScenario(args.shm, s));
    Print("tmpfs", s, tlsOut.back());
  }
  std::printf(
      "tmpfs  TLS/plain: 1 conn %.2f, 8 conn %.2f, set-up %.2f\n",
      tlsOut[0].load.messagesPerSecond / onShm[0].load.messagesPerSecond,
      tlsOut[1].load.messagesPerSecond / onShm[1].load.messagesPerSecond,
      tlsOut[3].load.messagesPerSecond / tlsOut[2].load.messagesPerSecond);
  // The disk's speed drifts (other work on the machine, the host), so its
  // durable-write rate is measured right before and after every disk run,
  // and each run is compared with the rate around it.
  auto seconds = std::chrono::seconds(args.quick ? 1 : 2);
  std::vector<double> rates = {DiskRate(args.disk, seconds)};
  for (const auto& s : scenarios) {
    onDisk.push_back(RunScenario(args.disk, s));
    rates.push_back(DiskRate(args.disk, seconds));
    Print("disk", s, onDisk.back());
  }
  std::printf("disk   durable 1 KB writes, 1 thread, files/s:");
  for (double r : rates) std::printf(" %.0f", r);
  std::printf(" (before, between and after the disk runs)\n");
  return CheckTargets(onShm, tlsOut, onDisk, rates);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Args> args = ParseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: %s [--shm DIR] [--disk DIR] [--quick] [--only 1-3]\n",
                 argv[0]);
    return 2;
  }
  logwriter::SetOutput(std::make_shared<NullSink>());

  int div = args->quick ? 10 : 1;
  std::vector<Scenario> scenarios = {
      {"1 conn x 5000 x 1 KB", 1, 5000 / div, 1024},
      {"8 conn x 2000 x 1 KB", 8, 2000 / div, 1024},
      {"1 conn x 200 x 1 MB", 1, 200 / div, 1 << 20},
  };
  const int only = args->only;
  if (only >= 1 && only <= static_cast<int>(scenarios.size())) {
    Print("tmpfs", scenarios[only - 1],
          RunScenario(args->shm, scenarios[only - 1]));
    return 0;
  }
  std::vector<Scenario> tlsRows = {
      {"TLS 1 conn x 5000 x 1 KB", 1, 5000 / div, 1024, true},
      {"TLS 8 conn x 2000 x 1 KB", 8, 2000 / div, 1024, true},
      {"plain 1 msg/conn x 1000", 1, 1000 / div, 1024, false, true},
      {"TLS 1 msg/conn x 1000", 1, 1000 / div, 1024, true, true},
  };
  return RunAll(*args, scenarios, tlsRows) ? 0 : 1;
}
