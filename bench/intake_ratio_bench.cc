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
//                      [--seconds S] [--runs N]
//                      [--only disk|tmpfs|goals] [--goal TEXT]
//                      [--size BYTES]
// --size sets the message size (1 KB by default); the table also gives the
// 99th percentile of the acknowledgement latency.
// --only measures one file system (to compare two builds quickly); the
// other's rows and targets are left out. --only goals prints instead the
// goals table: each size and connection count against its own reference
// (the echo server, the disk's own flush rate, the plain server, the
// gateway's own quiet latency while another program writes 1 GiB beside it);
// --goal TEXT measures only the goals whose name holds TEXT.
#include <fcntl.h>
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
              std::chrono::milliseconds duration,
              size_t bytes = gMessageBytes) {
  hl7load::LoadOptions o;
  o.port = port;
  o.connections = conns;
  o.duration = duration;
  o.messageBytes = bytes;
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
  bool goals = false;                        // the goals table instead
  std::string goal;  // only the goals whose name holds this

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
    } else if (a == "--only" && std::string(argv[i + 1]) == "goals") {
      args.goals = true;
    } else if (a == "--goal") {
      args.goals = true;
      args.goal = argv[i + 1];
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

// --- the goals table (--only goals) ----------------------------------------
// Each row pairs the gateway with the reference it is held against, both
// measured in the same run, run after run.

// What a row's gateway figure is held against.
enum class Ref {
  kEcho,       // the echo server: answers without storing
  kDiskLimit,  // the disk itself: C records, one data flush, over and over
  kPlain,      // the plain durable server
  kQuiet,      // the gateway itself with no other writer (p99 of the ACK)
};

struct Goal {
  const char* what;
  bool onDisk;
  size_t bytes;
  int conns;
  Ref ref;
  double want;  // the least ratio (reference p99 / gateway p99 for kQuiet)
  bool dirtyWriter = false;  // another program dirties 1 GiB meanwhile
};

constexpr Goal kGoals[] = {
    {"tmpfs, 1 KB x 1 / no-store floor", false, 1024, 1, Ref::kEcho, 0.8},
    {"tmpfs, 1 KB x 8 / no-store floor", false, 1024, 8, Ref::kEcho, 0.6},
    {"disk, 1 KB x 1 / disk limit", true, 1024, 1, Ref::kDiskLimit, 0.8},
    {"disk, 1 KB x 8 / disk limit", true, 1024, 8, Ref::kDiskLimit, 0.5},
    {"disk, 50 KB x 8 / plain server", true, 50 * 1024, 8, Ref::kPlain, 1.0},
    {"disk, 50 KB x 1 / plain server", true, 50 * 1024, 1, Ref::kPlain, 1.0},
    {"disk, 1 MB x 4 / plain server", true, 1 << 20, 4, Ref::kPlain, 1.0},
    {"disk, 1 KB x 8, 1 GiB written beside: quiet p99 / p99", true, 1024, 8,
     Ref::kQuiet, 0.5, true},
};

// The disk's own limit in dir for groups of conns records of bytes each:
// a file written in full beforehand (so no flush changes its size or
// extents), rewritten a group at a time, one fdatasync per group; the
// records it makes durable per second.
double DiskLimit(const fs::path& dir, size_t bytes, int conns,
                 std::chrono::milliseconds duration) {
  const fs::path file = dir / "disk_limit_probe";
  const size_t fileBytes = size_t{16} << 20;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "cannot create %s\n", file.c_str());
    std::exit(1);
  }
  std::string block(1 << 20, '\0');
  for (size_t at = 0; at < fileBytes; at += block.size()) {
    if (pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) < 0) {
      std::exit(1);
    }
  }
  fsync(fd);
  const std::string group(bytes * static_cast<size_t>(conns), 'r');
  size_t at = 0;
  long groups = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto stop = start + duration;
  while (std::chrono::steady_clock::now() < stop) {
    if (at + group.size() > fileBytes) at = 0;
    if (pwrite(fd, group.data(), group.size(), static_cast<off_t>(at)) < 0 ||
        fdatasync(fd) != 0) {
      std::fprintf(stderr, "disk limit probe: write failed\n");
      std::exit(1);
    }
    at += group.size();
    ++groups;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  close(fd);
  fs::remove(file);
  return static_cast<double>(groups) * conns / seconds;
}

// Another program beside the gateway: writes 1 GiB to a file of its own in
// dir without flushing it, as a backup or a copy would, then removes it.
class DirtyWriter {
 public:
  explicit DirtyWriter(const fs::path& dir)
      : file_(dir / "dirty_writer"), thread_([this] { write(); }) {}
  ~DirtyWriter() {
    stop_ = true;
    thread_.join();
    fs::remove(file_);
  }

 private:
  void write() {
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    std::string block(1 << 20, 'd');
    for (int i = 0; i < 1024 && !stop_; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) break;
    }
    close(fd);
  }

  fs::path file_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The gateway's figure and its reference's, one run of goal g.
std::pair<Measured, Measured> MeasureGoal(const Args& args,
                                          const fs::path& self, const Goal& g) {
  auto duration =
      std::chrono::milliseconds(static_cast<long>(args.seconds * 1000));
  const fs::path base = g.onDisk ? args.disk : args.shm;
  Measured gateway, reference;
  {
    Program p(args.program, base);
    if (g.ref == Ref::kQuiet) {
      reference = Load(p.Port(), p.Pid(), g.conns, duration, g.bytes);
    }
    std::optional<DirtyWriter> dirty;
    if (g.dirtyWriter) dirty.emplace(base);
    gateway = Load(p.Port(), p.Pid(), g.conns, duration, g.bytes);
  }
  if (g.ref == Ref::kDiskLimit) {
    fs::path dir = MakeTempDir(base);
    reference.rate = DiskLimit(dir, g.bytes, g.conns, duration);
    fs::remove_all(dir);
  } else if (g.ref != Ref::kQuiet) {
    fs::path dir = MakeTempDir(args.disk);
    {
      Reference ref(self, g.ref == Ref::kPlain ? std::optional<fs::path>(dir)
                                               : std::nullopt);
      reference = Load(ref.Port(), ref.Pid(), g.conns, duration, g.bytes);
    }
    fs::remove_all(dir);
  }
  return {gateway, reference};
}

// Runs every goal args.runs times over; prints the table; true when every
// goal is met.
bool MeasureGoals(const Args& args, const fs::path& self) {
  constexpr size_t n = std::size(kGoals);
  std::vector<Pair> cells(n);
  auto chosen = [&](const Goal& g) {
    return std::string_view(g.what).find(args.goal) != std::string_view::npos;
  };
  for (int run = 0; run < args.runs; ++run) {
    for (size_t i = 0; i < n; ++i) {
      const Goal& g = kGoals[i];
      if (!chosen(g)) continue;
      auto [gw, ref] = MeasureGoal(args, self, g);
      Pair& c = cells[i];
      c.program.push_back(gw.rate);
      c.reference.push_back(ref.rate);
      c.programP99.push_back(gw.p99Ms);
      c.referenceP99.push_back(ref.p99Ms);
      c.ratio.push_back(g.ref == Ref::kQuiet ? ref.p99Ms / gw.p99Ms
                                             : gw.rate / ref.rate);
      std::fprintf(stderr, "run %d, %s: %.0f vs %.0f msg/s, p99 %.2f vs %.2f\n",
                   run + 1, g.what, gw.rate, ref.rate, gw.p99Ms, ref.p99Ms);
    }
  }
  std::printf(
      "\nMedians of %d runs of %.1f s, each gateway run paired with its "
      "reference; the ratio is the median of the pairs. msg/s unless "
      "said.\n\n| | gateway | reference | ratio | wanted | |\n"
      "|---|---|---|---|---|---|\n",
      args.runs, args.seconds);
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    const Goal& g = kGoals[i];
    if (!chosen(g)) continue;
    const Pair& c = cells[i];
    const double ratio = Median(c.ratio);
    const bool met = ratio >= g.want;
    ok &= met;
    if (g.ref == Ref::kQuiet) {
      std::printf("| %s | %.2f ms | %.2f ms |", g.what, Median(c.programP99),
                  Median(c.referenceP99));
    } else {
      std::printf("| %s | %s | %s |", g.what,
                  Thousands(Median(c.program)).c_str(),
                  Thousands(Median(c.reference)).c_str());
    }
    std::printf(" %.2f | ≥ %.2f | %s |\n", ratio, g.want,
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
    std::fprintf(stderr,
                 "usage: %s --program PATH [--disk DIR] [--shm DIR] "
                 "[--seconds S] [--runs N] [--only disk|tmpfs|goals] [--goal "
                 "TEXT] [--size BYTES]\n",
                 argv[0]);
    return 2;
  }
  const fs::path self = platform::Env::Default()->ProgramFile(argv[0]);
  if (args->goals) return MeasureGoals(*args, self) ? 0 : 1;
  Cells cells = MeasureAll(*args, self);
  PrintRates(*args, cells);
  PrintCpu(*args, cells);
  return CheckTargets(*args, cells) ? 0 : 1;
}
