// The real program beside its references, all in one run: "kv_hl7socket
// debug" as a separate process, loaded over loopback by hl7load (which
// checks every acknowledgement), and in the same run
//   - on disk, a plain server with a thread per connection that makes each
//     message durable on its own (write, flush, rename, directory flush)
//     before answering it: what group commit has to beat;
//   - on tmpfs, an echo server that answers without storing: the loopback
//     round trip of this machine, the most the program could reach.
// The references run in a process of their own too (this program, started
// with --serve), so every server pays the same for crossing processes.
// Each program run and the reference run beside it follow each other, runs
// times over, so a drift of the machine's speed touches both; the table
// gives medians and the median of the paired ratios, and the CPU time each
// server process spent per message, which other load on the machine
// changes much less than the rates.
//   intake_ratio_bench --program PATH [--disk DIR] [--shm DIR]
//                      [--seconds S] [--runs N] [--only disk|tmpfs]
//                      [--size BYTES]
// --size sets the message size (1 KB by default); the table also gives the
// 99th percentile of the acknowledgement latency.
// --only measures one file system (to compare two builds quickly); the
// other's rows and targets are left out.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hl7load.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "program_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path MakeTempDir(const fs::path& base) {
  std::string tmpl = (base / "intake_ratio_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot create a directory in %s\n", base.c_str());
    std::exit(1);
  }
  return tmpl;
}

// MSH-10 of an HL7 message whose fields are separated by '|'.
std::string_view ControlId(std::string_view msg) {
  size_t at = 0;
  for (int field = 0; field < 9; ++field) {
    at = msg.find('|', at);
    if (at == std::string_view::npos) return "";
    ++at;
  }
  size_t end = msg.find_first_of("|\r\n", at);
  return msg.substr(at, end == std::string_view::npos ? end : end - at);
}

// A reference MLLP server on loopback: a thread per connection; with a
// directory, every message is made durable in a file of its own before the
// acknowledgement, without waiting for any other connection.
class ReferenceServer {
 public:
  ReferenceServer(int port, std::optional<fs::path> dir)
      : dir_(std::move(dir)) {
    auto [l, err] = platform::Listener::Open(port);
    if (err) {
      std::fprintf(stderr, "reference server: %s\n", err.text().c_str());
      std::exit(1);
    }
    listener_ = std::move(l);
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~ReferenceServer() {
    closed_ = true;
    listener_->Close();
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Shutdown();
    for (auto& t : tasks_) t.join();
  }
  int Port() const { return listener_->Port(); }

 private:
  void acceptLoop() {
    while (!closed_) {
      auto [conn, err] = listener_->Accept();
      if (err) continue;
      std::lock_guard lock(mu_);
      platform::Conn* c = conn.get();
      conns_.push_back(std::move(conn));
      tasks_.emplace_back([this, c] { serve(*c); });
    }
  }

  void serve(platform::Conn& c) {
    std::string pending, reply;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      size_t end;
      while ((end = pending.find("\x1c\r")) == std::string::npos) {
        auto [n, err] =
            c.Read(buf.data(), buf.size(), platform::Clock::now() + 30s);
        if (n == 0) return;
        pending.append(buf.data(), n);
      }
      std::string_view msg(pending.data() + 1, end - 1);  // after the 0x0b
      if (dir_) {
        std::string name = std::to_string(next_++);
        if (auto err = platform::WriteFileDurably(platform::Env::Default(),
                                                  *dir_ / ("tmp_" + name),
                                                  *dir_ / name, msg)) {
          std::fprintf(stderr, "reference server: %s\n", err.text().c_str());
          return;
        }
      }
      std::string_view id = ControlId(msg);
      reply.assign("\x0bMSH|^~\\&|REF|REF|||||ACK|")
          .append(id)
          .append("|P|2.5\rMSA|AA|")
          .append(id)
          .append("\r\x1c\r");
      if (c.Write(reply, platform::Clock::now() + 30s)) return;
      pending.erase(0, end + 2);
    }
  }

  std::optional<fs::path> dir_;
  std::atomic<long> next_{0};
  std::unique_ptr<platform::Listener> listener_;
  std::atomic<bool> closed_{false};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::Conn>> conns_;
  std::vector<std::thread> tasks_;
};

// "kv_hl7socket debug" run from a copy of the program in a fresh directory
// below base, so its data directory lies on base's file system.
class Program {
 public:
  Program(const fs::path& program, const fs::path& base)
      : dir_(MakeTempDir(base)) {
    fs::path exe = dir_ / "kv_hl7socket";
    fs::copy_file(program, exe);
    port_ = kv_hl7socket::FreePort();
    fs::create_directories(dir_ / "mllp" / ("port" + std::to_string(port_)));
    pid_ = kv_hl7socket::SpawnDebug(exe, dir_ / "out.txt", dir_ / "err.txt");
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (pid_ > 0 && !kv_hl7socket::Accepting(port_)) {
      if (std::chrono::steady_clock::now() > giveUp) {
        std::fprintf(stderr, "%s does not listen on %d; see %s\n", exe.c_str(),
                     port_, dir_.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ <= 0) {
      std::fprintf(stderr, "cannot start %s\n", exe.c_str());
      std::exit(1);
    }
  }
  ~Program() {
    kv_hl7socket::Interrupt(pid_);
    fs::remove_all(dir_);
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A reference server in a child process: this program with --serve.
class Reference {
 public:
  Reference(const fs::path& self, const std::optional<fs::path>& dir)
      : port_(kv_hl7socket::FreePort()) {
    std::string prog = self.string(), port = std::to_string(port_);
    std::string where = dir ? dir->string() : "";
    std::vector<char*> argv = {prog.data(), const_cast<char*>("--serve"),
                               port.data()};
    if (dir) argv.push_back(where.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv.data(),
                    environ) != 0) {
      std::fprintf(stderr, "cannot start %s --serve\n", prog.c_str());
      std::exit(1);
    }
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (!kv_hl7socket::Accepting(port_)) {
      if (std::chrono::steady_clock::now() > giveUp) {
        std::fprintf(stderr, "reference server does not listen\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Reference() { kv_hl7socket::Interrupt(pid_); }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

struct Measured {
  double rate = 0;       // msg/s
  double cpuMicros = 0;  // CPU of the server process per message
  double p99Ms = 0;      // acknowledgement latency, 99th percentile
};

size_t gMessageBytes = 1024;

Measured Load(int port, pid_t server, int conns,
              std::chrono::milliseconds duration) {
  hl7load::LoadOptions o;
  o.port = port;
  o.connections = conns;
  o.duration = duration;
  o.messageBytes = gMessageBytes;
  double cpu = kv_hl7socket::CpuSeconds(server);
  auto [r, err] = hl7load::Run(o);
  if (err) {
    std::fprintf(stderr, "load on port %d: %s\n", port, err.text().c_str());
    std::exit(1);
  }
  return {r.messagesPerSecond,
          (kv_hl7socket::CpuSeconds(server) - cpu) * 1e6 /
              static_cast<double>(r.messages),
          r.p99Ms};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Thousands(double v) {
  std::string s = std::to_string(static_cast<long>(v + 0.5));
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(i, ",");
  return s;
}

// The figures of one cell of the table.
struct Pair {
  std::vector<double> program, reference, ratio, programCpu, referenceCpu;
  std::vector<double> programP99, referenceP99;
};

// The command line of a measuring run.
struct Args {
  fs::path program, disk = "/var/tmp", shm = "/dev/shm";
  double seconds = 3;
  int runs = 3;
  std::vector<bool> places = {true, false};  // on disk, on tmpfs

  bool Measured(bool onDisk) const {
    return std::find(places.begin(), places.end(), onDisk) != places.end();
  }
};

// The arguments, or none when they are not understood.
std::optional<Args> ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--program") {
      args.program = argv[i + 1];
    } else if (a == "--disk") {
      args.disk = argv[i + 1];
    } else if (a == "--shm") {
      args.shm = argv[i + 1];
    } else if (a == "--seconds") {
      args.seconds = std::atof(argv[i + 1]);
    } else if (a == "--size") {
      gMessageBytes = static_cast<size_t>(std::atol(argv[i + 1]));
    } else if (a == "--runs") {
      args.runs = std::atoi(argv[i + 1]);
    } else if (a == "--only" && std::string(argv[i + 1]) == "disk") {
      args.places = {true};
    } else if (a == "--only" && std::string(argv[i + 1]) == "tmpfs") {
      args.places = {false};
    } else {
      return std::nullopt;
    }
  }
  if (args.program.empty() || argc % 2 == 0 || args.runs < 1 ||
      args.seconds <= 0) {
    return std::nullopt;
  }
  return args;
}

constexpr int kConnCounts[] = {1, 8};
using Cells = std::map<std::pair<bool, int>, Pair>;  // (on disk, connections)

// One program run and the reference run beside it, into cell.
void MeasurePair(const Args& args, const fs::path& self, bool onDisk, int conns,
                 Pair& cell) {
  auto duration =
      std::chrono::milliseconds(static_cast<long>(args.seconds * 1000));
  Measured gateway, reference;
  {
    Program p(args.program, onDisk ? args.disk : args.shm);
    gateway = Load(p.Port(), p.Pid(), conns, duration);
  }
  {
    fs::path dir = MakeTempDir(args.disk);
    {
      Reference ref(self, onDisk ? std::optional<fs::path>(dir) : std::nullopt);
      reference = Load(ref.Port(), ref.Pid(), conns, duration);
    }
    fs::remove_all(dir);
  }
  cell.program.push_back(gateway.rate);
  cell.reference.push_back(reference.rate);
  cell.ratio.push_back(gateway.rate / reference.rate);
  cell.programCpu.push_back(gateway.cpuMicros);
  cell.referenceCpu.push_back(reference.cpuMicros);
  cell.programP99.push_back(gateway.p99Ms);
  cell.referenceP99.push_back(reference.p99Ms);
}

Cells MeasureAll(const Args& args, const fs::path& self) {
  Cells cells;
  for (int run = 0; run < args.runs; ++run) {
    for (bool onDisk : args.places) {
      for (int conns : kConnCounts) {
        Pair& cell = cells[{onDisk, conns}];
        MeasurePair(args, self, onDisk, conns, cell);
        std::fprintf(stderr, "run %d, %s, %d conn: %.0f vs %.0f msg/s\n",
                     run + 1, onDisk ? "disk" : "tmpfs", conns,
                     cell.program.back(), cell.reference.back());
      }
    }
  }
  return cells;
}

void PrintRates(const Args& args, Cells& cells) {
  std::printf(
      "\n%zu-byte messages, msg/s, medians of %d runs of %.1f s; each gateway "
      "run is paired with its reference run, the ratio is the median of the "
      "pairs.\n\n",
      gMessageBytes, args.runs, args.seconds);
  std::printf("| | 1 connection | 8 connections |\n|---|---|---|\n");
  auto row = [&](const char* name, bool onDisk, bool gateway) {
    if (!args.Measured(onDisk)) return;
    std::printf("| %s |", name);
    for (int conns : kConnCounts) {
      const Pair& c = cells[{onDisk, conns}];
      if (gateway) {
        std::printf(" %s (%.2f×) |", Thousands(Median(c.program)).c_str(),
                    Median(c.ratio));
      } else {
        std::printf(" %s |", Thousands(Median(c.reference)).c_str());
      }
    }
    std::printf("\n");
  };
  row("gateway, data directory on disk (× plain server)", true, true);
  row("plain server: write, flush, rename, directory flush per message, "
      "disk",
      true, false);
  row("gateway, data directory on tmpfs (× echo server)", false, true);
  row("echo server, answers without storing (loopback limit)", false, false);
}

void PrintCpu(const Args& args, Cells& cells) {
  std::printf(
      "\nCPU time of the server process per message, µs (medians):\n\n"
      "| | 1 connection | 8 connections |\n|---|---|---|\n");
  auto cpuRow = [&](const char* name, bool onDisk, bool gateway) {
    if (!args.Measured(onDisk)) return;
    std::printf("| %s |", name);
    for (int conns : kConnCounts) {
      const Pair& c = cells[{onDisk, conns}];
      std::printf(" %.1f |", Median(gateway ? c.programCpu : c.referenceCpu));
    }
    std::printf("\n");
  };
  cpuRow("gateway, disk", true, true);
  cpuRow("plain server, disk", true, false);
  cpuRow("gateway, tmpfs", false, true);
  cpuRow("echo server", false, false);
  std::printf(
      "\nAcknowledgement latency, 99th percentile, ms (medians):\n\n"
      "| | 1 connection | 8 connections |\n|---|---|---|\n");
  auto p99Row = [&](const char* name, bool onDisk, bool gateway) {
    if (!args.Measured(onDisk)) return;
    std::printf("| %s |", name);
    for (int conns : kConnCounts) {
      const Pair& c = cells[{onDisk, conns}];
      std::printf(" %.2f |", Median(gateway ? c.programP99 : c.referenceP99));
    }
    std::printf("\n");
  };
  p99Row("gateway, disk", true, true);
  p99Row("plain server, disk", true, false);
  p99Row("gateway, tmpfs", false, true);
  p99Row("echo server", false, false);
}

// Prints the targets of the measured rows; true when all are met.
bool CheckTargets(const Args& args, Cells& cells) {
  struct Target {
    const char* what;
    bool onDisk;
    double got, want;
  } targets[] = {
      {"disk, 1 conn, gateway / plain server", true,
       Median(cells[{true, 1}].ratio), 2.0},
      {"disk, 8 conn, gateway / plain server", true,
       Median(cells[{true, 8}].ratio), 3.0},
      {"tmpfs, 1 conn, msg/s", false, Median(cells[{false, 1}].program), 12000},
      {"tmpfs, 8 conn, msg/s", false, Median(cells[{false, 8}].program), 16000},
  };
  std::printf("\n| Target | Result | Wanted | |\n|---|---|---|---|\n");
  bool ok = true;
  for (const auto& t : targets) {
    if (!args.Measured(t.onDisk)) continue;
    bool met = t.got >= t.want;
    ok &= met;
    std::printf("| %s | %.2f | ≥ %.2f | %s |\n", t.what, t.got, t.want,
                met ? "met" : "MISSED");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") {
    std::optional<fs::path> dir;
    if (argc >= 4) dir = argv[3];
    ReferenceServer server(std::atoi(argv[2]), dir);
    for (;;) pause();  // until the benchmark interrupts it
  }
  std::optional<Args> args = ParseArgs(argc, argv);
  if (!args) {
    std::fprintf(
        stderr,
        "usage: %s --program PATH [--disk DIR] [--shm DIR] "
        "[--seconds S] [--runs N] [--only disk|tmpfs] [--size BYTES]\n",
        argv[0]);
    return 2;
  }
  Cells cells =
      MeasureAll(*args, platform::Env::Default()->ProgramFile(argv[0]));
  PrintRates(*args, cells);
  PrintCpu(*args, cells);
  return CheckTargets(*args, cells) ? 0 : 1;
}
