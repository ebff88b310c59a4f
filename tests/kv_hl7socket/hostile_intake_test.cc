// The intake of the real program on a hostile machine: thousands of idle
// connections beside a busy sender, a process out of descriptors, and a
// full disk. The program runs "debug" with short periods (hostile_main.cc);
// the senders are plain loopback sockets. Figures are printed, not asserted,
// except where a figure tells a fault (a busy loop).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "kv_hl7socket/hostile_process.h"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Every key the intake reads, so it never needs to save, and the
// placeholder account, so nothing is uploaded: the spool keeps what came.
constexpr char kIntakeOnly[] =
    R"({"logAck": false, "mllpEndBytes": [28, 13], )"
    R"("mllpReplyBytes": [28, 13], "mllpStartBytes": [11], )"
    R"("skipAck": false, "user": "user name goes here"})";

Ms Since(Clock::time_point t) {
  return std::chrono::duration_cast<Ms>(Clock::now() - t);
}

// Sends a message every period on one connection until stopped; counts
// the acknowledgements missed and the slowest one.
class SteadySender {
 public:
  SteadySender(int port, Ms period) : sender_(port) {
    worker_ = std::thread([this, period] {
      for (int i = 0; !stop_; ++i) {
        const std::string id = "steady-" + std::to_string(i);
        auto start = Clock::now();
        if (sender_.Exchange(Message(id)) == id) {
          ++acked_;
          slowest_ = std::max(slowest_.load(), Since(start));
        } else {
          ++missed_;
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~SteadySender() { Finish(); }
  void Finish() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }
  int acked() const { return acked_; }
  int missed() const { return missed_; }
  Ms slowest() const { return slowest_; }

 private:
  Sender sender_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acked_{0}, missed_{0};
  std::atomic<Ms> slowest_{Ms(0)};
  std::thread worker_;
};

// 2,000 clients connect and say nothing while another sends a message
// every 100 ms: every message is acknowledged, and the idle connections
// beyond the pool's ten places are closed by the gateway, so they do not
// hold its memory and descriptors for ever. Prints what an idle
// connection costs while it is held.
TEST_F(HostileTest, IdleConnectionsNeitherDelayASenderNorStay) {
  constexpr int64_t kIdle = 2000;
  if (!RaiseFdLimit(kIdle + 1024)) {
    GTEST_SKIP() << "the hard descriptor limit is below " << kIdle + 1024;
  }
  Prepare(kIntakeOnly);
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    Sender warm(port_);
    ASSERT_EQ(warm.Exchange(Message("warm")), "warm");
  }
  std::this_thread::sleep_for(300ms);
  const ProcStatus before = ReadStatus(pid_);
  const size_t fds_before = OpenFds(pid_);

  SteadySender steady(port_, 100ms);
  std::vector<int> idle;
  int64_t peak_threads = before.threads;
  for (int64_t i = 0; i < kIdle; ++i) {
    int fd = Connect(port_);
    if (fd < 0) break;
    idle.push_back(fd);
    if (i % 100 == 0) {
      peak_threads = std::max(peak_threads, ReadStatus(pid_).threads);
    }
  }
  ASSERT_EQ(static_cast<int64_t>(idle.size()), kIdle);
  // The gateway closes idle connections from their first quiet second on,
  // so all of them are alive together only for a moment.
  WaitFor(
      [&] {
        peak_threads = std::max(peak_threads, ReadStatus(pid_).threads);
        return peak_threads >= before.threads + kIdle;
      },
      3s);
  const ProcStatus held = ReadStatus(pid_);
  const int64_t alive = peak_threads - before.threads;
  ASSERT_GT(alive, 0);

  // All but the pool's ten places go.
  EXPECT_TRUE(WaitFor([&] { return OpenFds(pid_) <= fds_before + 11; }, 20s))
      << OpenFds(pid_) << " descriptors open, " << fds_before << " before";
  size_t closed_by_gateway = 0;
  for (int fd : idle) {
    char c;
    if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed_by_gateway;
    close(fd);
  }
  steady.Finish();
  {
    // A new connection makes the listener join the finished tasks, so the
    // figure after shows what stays.
    Sender next(port_);
    EXPECT_EQ(next.Exchange(Message("next")), "next");
  }
  EXPECT_EQ(steady.missed(), 0);
  EXPECT_GT(steady.acked(), 10);
  EXPECT_GE(closed_by_gateway, static_cast<size_t>(kIdle - 10));
  EXPECT_TRUE(Running()) << Err();

  std::printf(
      "[ figures  ] %lld idle connections alive together; resident %lld KiB "
      "before, peak %lld KiB: %.1f KiB per idle connection; %d messages "
      "acknowledged meanwhile, slowest in %lld ms; resident %lld KiB once "
      "they were closed\n",
      static_cast<long long>(alive), static_cast<long long>(before.rss_kib),
      static_cast<long long>(held.hwm_kib),
      static_cast<double>(held.hwm_kib - before.rss_kib) /
          static_cast<double>(alive),
      steady.acked(), static_cast<long long>(steady.slowest().count()),
      static_cast<long long>(ReadStatus(pid_).rss_kib));
  EXPECT_EQ(Stop(), 0);
}

// Keeps up to 80 connections trickling the start of a frame, a byte
// every 50 ms, and connects again whenever the gateway closes one: the
// gateway's descriptors stay used up for as long as it runs.
class Flood {
 public:
  explicit Flood(int port) {
    worker_ = std::thread([this, port] {
      std::vector<int> fds(80, -1);
      while (!stop_) {
        for (int& fd : fds) {
          if (fd < 0) {
            fd = Connect(port);
            if (fd >= 0) send(fd, "\x0bMSH|", 5, MSG_NOSIGNAL);
            continue;
          }
          char c;
          if (recv(fd, &c, 1, MSG_DONTWAIT) == 0 ||
              send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            close(fd);
            fd = -1;
            ++closed_;
          }
        }
        std::this_thread::sleep_for(50ms);
      }
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
    });
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }
  int closed() const { return closed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread worker_;
};

// With a descriptor limit of 64 and far more clients than that, the
// gateway turns the extra ones away without spinning on its listener, an
// established sender still gets its acknowledgements (its messages need a
// descriptor for their file), and new clients are served again once the
// flood ends. (The established sender, quiet meanwhile, may lose its
// place in the pool to the flood's connections accepted late, and be
// closed: a sender connects again.) The flood's connections, those served
// and those still queued in the listen backlog, are closed as soon as a
// read finds them ended, so a new client is served within 2 seconds.
TEST_F(HostileTest, DescriptorsRunningOutCostNoCpuAndComeBack) {
  Prepare(kIntakeOnly);
  ASSERT_NO_FATAL_FAILURE(Start(64));
  Sender sender(port_);
  ASSERT_EQ(sender.Exchange(Message("before")), "before");

  Flood flood(port_);
  ASSERT_TRUE(WaitFor(
      [&] { return Out().find("Too many open files") != std::string::npos; },
      10s))
      << Out();
  const Ms cpu_start = CpuTime(pid_);
  const auto start = Clock::now();
  for (int i = 0; i < 16; ++i) {
    const std::string id = "during-" + std::to_string(i);
    EXPECT_EQ(sender.Exchange(Message(id)), id);
    std::this_thread::sleep_for(250ms);
  }
  const Ms cpu = CpuTime(pid_) - cpu_start, wall = Since(start);
  const int turned_away = flood.closed();
  EXPECT_GT(turned_away, 0);
  // A listener retrying accept without a pause would take the whole core.
  EXPECT_LT(cpu.count(), wall.count() / 4)
      << "CPU time " << cpu.count() << " ms in " << wall.count() << " ms";

  flood.Stop();
  const auto closed_at = Clock::now();
  bool served = WaitFor(
      [&] {
        Sender fresh(port_);
        return fresh.Exchange(Message("after"), 1s) == "after";
      },
      30s);
  EXPECT_TRUE(served) << Out();
  const Ms recovery = Since(closed_at);
  EXPECT_LT(recovery.count(), 2000) << Out();
  EXPECT_TRUE(Running()) << Err();
  std::printf(
      "[ figures  ] descriptors used up: CPU time %lld ms in %lld ms "
      "(%.1f%%), %d flood connections turned away; a new client served "
      "%lld ms after the flood ended\n",
      static_cast<long long>(cpu.count()), static_cast<long long>(wall.count()),
      100.0 * static_cast<double>(cpu.count()) /
          static_cast<double>(wall.count()),
      turned_away, static_cast<long long>(recovery.count()));
  EXPECT_EQ(Stop(), 0);
}

// Fifty clients each send 60 MiB of a frame that never ends and then
// trickle a byte every 200 ms. The frames of all connections together are
// held to the frame budget (128 MiB here; HOSTILE_BUDGET_MIB sets another
// for a measurement by hand): the program's resident memory never passes
// its idle size plus the budget and a quarter, whatever the allocator keeps
// of buffers freed by the connections dropped. Meanwhile an ordinary sender
// still gets its 2 MB message through: the budget's biggest holder goes.
TEST_F(HostileTest, UnfinishedFramesStayWithinTheFrameBudget) {
  const char* env = std::getenv("HOSTILE_BUDGET_MIB");
  const int64_t budget = int64_t{env ? std::atoll(env) : 128} << 20;
  constexpr int kSenders = 50;
  constexpr size_t kFrame = size_t{60} << 20;
  Prepare(R"({"logAck": false, "mllpEndBytes": [28, 13], )"
          R"("mllpReplyBytes": [28, 13], "mllpStartBytes": [11], )"
          R"("skipAck": false, "user": "user name goes here", )"
          R"("mllpFrameBudgetBytes": )" +
          std::to_string(budget) + "}");
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    Sender warm(port_);
    ASSERT_EQ(warm.Exchange(Message("warm")), "warm");
  }
  std::this_thread::sleep_for(300ms);
  const ProcStatus idle = ReadStatus(pid_);

  std::atomic<bool> stop{false};
  std::atomic<int> sent_all{0}, cut_off{0};
  std::vector<std::thread> senders;
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      int fd = Connect(port_);
      if (fd < 0) return;
      const std::string head = "\x0b" + Message("hog");
      bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (size_t n = 0; ok && n < kFrame && !stop; n += chunk.size()) {
        ok = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(chunk.size());
      }
      if (ok) ++sent_all;
      while (ok && !stop) {
        std::this_thread::sleep_for(200ms);
        ok = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
      }
      if (!ok) ++cut_off;
      close(fd);
    });
  }
  // Until every sender has sent all or was cut off, then two seconds of
  // trickling.
  WaitFor([&] { return sent_all + cut_off >= kSenders; }, 120s);
  std::this_thread::sleep_for(2s);
  std::string ordinary;
  {
    Sender s(port_);
    ordinary = s.Exchange(Message("ordinary", 2'000'000), Ms(10000));
  }
  const ProcStatus held = ReadStatus(pid_);
  stop = true;
  for (auto& t : senders) t.join();

  const int64_t bound_kib = idle.rss_kib + budget / 1024 * 5 / 4;
  std::printf(
      "[ figures  ] %d senders of 60 MiB unfinished frames, budget %lld MiB: "
      "resident %lld KiB idle, peak %lld KiB (%.2f x the budget above idle), "
      "bound %lld KiB; %d sent it all, %d were cut off\n",
      kSenders, static_cast<long long>(budget >> 20),
      static_cast<long long>(idle.rss_kib),
      static_cast<long long>(held.hwm_kib),
      static_cast<double>(held.hwm_kib - idle.rss_kib) * 1024.0 /
          static_cast<double>(budget),
      static_cast<long long>(bound_kib), sent_all.load(), cut_off.load());
  EXPECT_LE(held.hwm_kib, bound_kib);
  EXPECT_EQ(ordinary, "ordinary");
  EXPECT_TRUE(Running()) << Err();
  EXPECT_EQ(Stop(), 0);
}

// The data directory on a 4 MiB tmpfs that fills up: a message that finds
// no room is refused (the connection closes, no acknowledgement) and leaves
// nothing in the spool, also when part of it fit; once room comes back the
// gateway takes messages again by itself; every acknowledged message is in
// the spool byte for byte, and nothing else is.
TEST_F(HostileTest, FullDiskRefusesWithoutAckAndResumesWhenRoomReturns) {
  // Room for the port's intake journal (16 MiB, made at the start) and a
  // few messages.
  if (std::string err = MountData(24 << 20); !err.empty()) {
    GTEST_SKIP() << "the data directory needs a tmpfs of its own (run as "
                    "root): "
                 << err;
  }
  Prepare(kIntakeOnly);
  ASSERT_NO_FATAL_FAILURE(Start());
  std::map<std::string, std::string> acked;  // control ID -> message
  auto send = [&](const std::string& id, size_t size) {
    Sender s(port_);
    const std::string m = Message(id, size);
    if (s.Exchange(m) != id) return false;
    acked[id] = m;
    return true;
  };
  ASSERT_TRUE(send("small-before", 0));
  ASSERT_TRUE(send("large-before", 300'000));

  // A 512 KiB gap to open later, then nothing left.
  std::ofstream(data_ / "gap") << std::string(512 * 1024, 'g');
  FillUp(data_ / "filler");
  EXPECT_FALSE(send("small-full", 0));
  EXPECT_FALSE(send("small-full-again", 0));

  fs::remove(data_ / "gap");
  EXPECT_FALSE(send("large-partly-fits", 1'500'000));
  EXPECT_TRUE(send("small-in-gap", 0));

  fs::remove(data_ / "filler");
  EXPECT_TRUE(send("large-after", 1'500'000));
  EXPECT_TRUE(send("small-after", 0));
  EXPECT_TRUE(Running()) << Err();
  EXPECT_EQ(Stop(), 0);

  std::multiset<std::string> want, got;
  for (const auto& [id, m] : acked) want.insert(Spooled(m));
  for (const auto& [name, bytes] : SpoolFiles(portDir())) {
    EXPECT_THAT(fs::path(name).filename().string(),
                ::testing::StartsWith("msg"))
        << name;
    got.insert(bytes);
  }
  EXPECT_TRUE(got == want) << got.size() << " files in the spool, "
                           << want.size() << " messages acknowledged";
  EXPECT_THAT(Out(), HasSubstr("sreygx"));
}

}  // namespace
}  // namespace hostile
