// What the receipt lines cost the intake: one port served in this process
// with its data directory and its daily log on tmpfs, loaded by hl7load
// over loopback with 8 connections, with the lines on and off in turns in
// the same run (a drift of the machine's speed touches both). Prints the
// median rate of each and the median of the paired ratios; the lines may
// cost at most 5 %.
//   trace_cost_bench [--shm DIR] [--seconds S] [--runs N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hl7load.h"
#include "intake/port_listener.h"
#include "runtime/logwriter/logwriter.h"

namespace {

namespace fs = std::filesystem;

fs::path MakeTempDir(const fs::path& base) {
  std::string tmpl = (base / "trace_cost_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot create a directory in %s\n", base.c_str());
    std::exit(1);
  }
  return tmpl;
}

// Messages per second of one run, the receipt lines on or off.
double RunOnce(const fs::path& base, bool lines, int seconds) {
  const fs::path data = MakeTempDir(base);
  double rate = 0;
  {
    logwriter::SetOutput(
        logwriter::NewLogWriter(data / "logs", "kv_hl7socket", false, "bench"));
    settings::Settings settings(settings::SettingsOptions{data});
    intake::Pool pool;
    intake::IntakeOptions opts;
    opts.port = 0;
    opts.receiptLines = lines;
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
    load.connections = 8;
    load.duration = std::chrono::seconds(seconds);
    auto [r, lerr] = hl7load::Run(load);
    if (lerr) {
      std::fprintf(stderr, "%s\n", lerr.text().c_str());
      std::exit(1);
    }
    rate = r.messagesPerSecond;
    listener->Stop();
    listen.join();
    logwriter::SetOutput(nullptr);
  }
  fs::remove_all(data);
  return rate;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path shm = "/dev/shm";
  int seconds = 3, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--shm")) shm = argv[i + 1];
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  std::vector<double> on, off, ratios;
  for (int i = 0; i < runs; ++i) {
    // Alternating which goes first, so neither always meets a warm cache.
    const bool onFirst = i % 2 == 0;
    double a = RunOnce(shm, onFirst, seconds);
    double b = RunOnce(shm, !onFirst, seconds);
    on.push_back(onFirst ? a : b);
    off.push_back(onFirst ? b : a);
    ratios.push_back(on.back() / off.back());
    std::printf("run %d: lines on %.0f msg/s, off %.0f msg/s\n", i + 1,
                on.back(), off.back());
  }
  const double cost = (1 - Median(ratios)) * 100;
  std::printf(
      "median: lines on %.0f msg/s, off %.0f msg/s; cost %.1f %% of "
      "intake throughput (target: at most 5 %%)\n",
      Median(on), Median(off), cost);
  return 0;
}
