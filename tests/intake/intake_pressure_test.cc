// The listener under pressure, over real loopback sockets: connections that
// trickle bytes next to an idle sender, a connection whose task cannot be
// started, a port still held by a stopping predecessor, and a process that
// runs out of descriptors while clients keep coming.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "intake/port_listener.h"
#include "intake_fixture.h"
#include "platform/thread.h"

namespace intake {
namespace {

using namespace intake_test;

class ListenerPressureTest : public ::testing::Test {
 protected:
  LogCapture log_;
  TempData data_;
  Pool pool_;

  static std::string Exchange(platform::Conn& c, const std::string& id) {
    EXPECT_FALSE(
        c.Write(Frame(SampleMsg(id, "\r")), platform::Clock::now() + 1s));
    auto replies = ReadReplies(c, 1, 3000ms);
    return replies.empty() ? "" : AckControlId(replies[0]);
  }
};

// Ten connections trickle the start of a frame, a byte every 100 ms, so
// their reads never go quiet; an eleventh sends a message and idles. The
// sender must keep its connection.
TEST_F(ListenerPressureTest, TricklingConnectionsDoNotPushAnIdleSenderOut) {
  RunningPort port(data_, pool_);
  std::vector<std::unique_ptr<platform::Conn>> tricklers;
  for (size_t i = 0; i < 10; ++i) {
    tricklers.push_back(DialPort(port.port));
    ASSERT_FALSE(
        tricklers.back()->Write("\x0bMSH|^~\\&|", platform::Clock::now() + 1s));
    while (pool_.Snapshot().size() < i + 1) std::this_thread::sleep_for(1ms);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& t : tricklers) t->Write("x", platform::Clock::now() + 1s);
      std::this_thread::sleep_for(100ms);
    }
  });
  auto sender = DialPort(port.port);
  EXPECT_EQ(Exchange(*sender, "first"), "first");
  // Several idle ticks of the sender (one every 150 ms).
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Exchange(*sender, "second"), "second");
  done = true;
  trickle.join();
  EXPECT_EQ(pool_.Snapshot().size(), 10u);
}

// A connection whose task cannot be started is closed at once and leaves
// nothing behind; the listener goes on serving.
TEST_F(ListenerPressureTest, ConnectionWhoseThreadCannotStartIsClosed) {
  std::atomic<bool> fail{true};
  IntakeOptions opts = RunningPort::Fast();
  opts.startThread = [&](std::function<void()> fn) {
    if (fail.exchange(false)) {
      return std::pair(platform::Thread(),
                       errs::Error("thread start: Resource unavailable"));
    }
    return platform::Thread::Start(std::move(fn), platform::kSmallStack);
  };
  RunningPort port(data_, pool_, opts);
  auto refused = DialPort(port.port);
  char buf[16];
  auto [n, err] = refused->Read(buf, sizeof buf, platform::Clock::now() + 2s);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(platform::IsEof(err)) << err.text();
  EXPECT_TRUE(log_.WaitFor("hebxkj: port: " + std::to_string(port.port) +
                           " thread start: Resource unavailable"));
  EXPECT_EQ(port.listener->Connections(), 0u);

  auto served = DialPort(port.port);
  EXPECT_EQ(Exchange(*served, "after"), "after");
  EXPECT_EQ(port.listener->Connections(), 1u);
}

// A gateway restarted at once finds its port held by the one stopping; it
// binds it as soon as that one lets go.
TEST_F(ListenerPressureTest, RestartBindsThePortOnceTheOldListenerLetsGo) {
  auto [holder, err] = platform::Listener::Open(0);
  ASSERT_FALSE(err);
  int held = holder->Port();
  std::thread release([&holder] {
    std::this_thread::sleep_for(300ms);
    holder.reset();
  });
  IntakeOptions opts = RunningPort::Fast();
  opts.port = held;
  opts.bindWait = 5s;
  RunningPort port(data_, pool_, opts);
  release.join();
  ASSERT_EQ(port.port, held);
  auto c = DialPort(held);
  EXPECT_EQ(Exchange(*c, "again"), "again");
}

// Lowers the process's descriptor limit so that about `spare` descriptors
// beyond the reserve are free; restores it when destroyed.
class FdLimit {
 public:
  explicit FdLimit(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = dup(0);
    close(lowest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest + platform::kFdReserve + spare);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~FdLimit() { Restore(); }
  void Restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A child process that keeps 60 connections to port busy once Go is
// called: each sends the start of a frame and then a byte every 20 ms, and
// connects again when the gateway closes it. It keeps none of this
// process's descriptors (a copy of a socket would keep it open) and runs
// only system calls.
class Attackers {
 public:
  explicit Attackers(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int go[2];
    EXPECT_EQ(pipe(go), 0);
    pid_ = fork();
    if (pid_ == 0) Run(addr, go[0]);
    close(go[0]);
    go_ = go[1];
  }
  ~Attackers() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(go_);
  }
  void Go() { EXPECT_EQ(write(go_, "g", 1), 1); }

 private:
  [[noreturn]] static void Run(sockaddr_in addr, int go) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != go) close(fd);
    }
    char c;
    if (read(go, &c, 1) != 1) _exit(0);
    int fds[60];
    for (int& fd : fds) fd = -1;
    const timespec pause{0, 20'000'000};
    for (;;) {
      for (int& fd : fds) {
        if (fd < 0) {
          fd = socket(AF_INET, SOCK_STREAM, 0);
          if (fd < 0) continue;
          if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
                  0 ||
              send(fd, "\x0bMSH|", 5, MSG_NOSIGNAL) < 0) {
            close(fd);
            fd = -1;
          }
          continue;
        }
        if (send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          close(fd);
          fd = -1;
        }
      }
      nanosleep(&pause, nullptr);
    }
  }

  pid_t pid_;
  int go_;
};

// The failures the "hebxkj:" lines count.
int64_t FailuresLogged(LogCapture& log) {
  int64_t sum = 0;
  for (const auto& line : log.With("hebxkj:")) {
    size_t at = line.rfind("failures: ");
    if (at != std::string::npos) sum += std::stoll(line.substr(at + 10));
  }
  return sum;
}

// Out of descriptors, the listener neither spins nor floods the log; an
// established sender is still served; accepting resumes once descriptors
// are free again.
TEST_F(ListenerPressureTest, OutOfDescriptorsNoBusyLoopAndRecovery) {
  IntakeOptions opts = RunningPort::Fast();
  opts.acceptRetryFirst = 20ms;
  opts.acceptRetryMax = 100ms;
  opts.acceptLogEvery = 250ms;
  RunningPort port(data_, pool_, opts);
  auto established = DialPort(port.port);
  ASSERT_EQ(Exchange(*established, "before"), "before");

  auto attackers = std::make_unique<Attackers>(port.port);
  FdLimit limit(4);
  attackers->Go();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Exchange(*established, "during"), "during");
  std::this_thread::sleep_for(700ms);
  auto lines = log_.With("hebxkj:").size();
  int64_t failures = FailuresLogged(log_);
  attackers.reset();

  // About one line per 250 ms and one accept per pause (20 ms doubling to
  // 100 ms) in the second of pressure; a spinning listener makes thousands.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 6u);
  EXPECT_LE(failures, 40);
  EXPECT_TRUE(log_.Has("accept: Too many open files failures: "));

  limit.Restore();
  auto late = DialPort(port.port);
  EXPECT_EQ(Exchange(*late, "after"), "after");
}

}  // namespace
}  // namespace intake
