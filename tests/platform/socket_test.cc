// Sockets with deadlines over loopback: reads that time out, end of stream,
// all local addresses, and waking a blocked accept.
#include "platform/socket.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client, server;
};

Pair Connect(const std::string& host) {
  Pair p;
  auto [l, err] = Listener::Open(0);
  EXPECT_FALSE(err) << err.text();
  p.listener = std::move(l);
  auto [c, derr] = Dial(host, p.listener->Port(), Clock::now() + 2s);
  EXPECT_FALSE(derr) << derr.text();
  p.client = std::move(c);
  p.server = p.listener->Accept().first;
  return p;
}

TEST(Socket, ListensOnIpv4AndIpv6Loopback) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    Pair p = Connect(host);
    ASSERT_TRUE(p.server) << host;
    ASSERT_FALSE(p.client->Write("ping", Clock::now() + 1s));
    char buf[8];
    auto [n, err] = p.server->Read(buf, sizeof buf, Clock::now() + 1s);
    EXPECT_EQ(std::string(buf, n), "ping") << host;
  }
}

TEST(Socket, ReadDeadlineAndEndOfStream) {
  Pair p = Connect("127.0.0.1");
  char buf[8];
  auto start = Clock::now();
  auto [n, err] = p.server->Read(buf, sizeof buf, start + 100ms);
  EXPECT_EQ(n, 0u);
  // Callers decide by the kind; the log shows the text.
  EXPECT_EQ(err.kind(), errs::Kind::kTimeout) << err.text();
  EXPECT_EQ(err.text(), "i/o timeout");
  EXPECT_TRUE(IsTimeout(err) && !IsEof(err));
  EXPECT_GE(Clock::now() - start, 100ms);

  p.client.reset();
  auto [n2, err2] = p.server->Read(buf, sizeof buf, Clock::now() + 1s);
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(err2.kind(), errs::Kind::kEof) << err2.text();
  EXPECT_EQ(err2.text(), "EOF");
  EXPECT_TRUE(IsEof(err2) && !IsTimeout(err2));
  // A text that merely reads the same is not the condition.
  EXPECT_FALSE(IsEof(errs::Error("EOF")));
  EXPECT_FALSE(IsTimeout(errs::Error("i/o timeout")));
}

TEST(Socket, WriteDeadlinePassesWhenThePeerDoesNotRead) {
  Pair p = Connect("127.0.0.1");
  std::string big(64 << 20, 'x');
  auto err = p.server->Write(big, Clock::now() + 200ms);
  EXPECT_EQ(err, TimeoutError()) << err.text();
}

TEST(Socket, ShutdownEndsABlockedRead) {
  Pair p = Connect("127.0.0.1");
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    p.server->Shutdown();
  });
  char buf[8];
  auto [n, err] = p.server->Read(buf, sizeof buf, Clock::now() + 5s);
  t.join();
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(IsEof(err)) << err.text();
  // Later reads end at once the same way.
  auto start = Clock::now();
  EXPECT_TRUE(IsEof(p.server->Read(buf, sizeof buf, start + 5s).second));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Listener, TakenPortAndInvalidPortFail) {
  auto [l, err] = Listener::Open(0);
  ASSERT_FALSE(err);
  auto [again, err2] = Listener::Open(l->Port());
  EXPECT_EQ(again, nullptr);
  EXPECT_NE(err2.text().find("listen tcp :" + std::to_string(l->Port())),
            std::string::npos)
      << err2.text();
  EXPECT_TRUE(Listener::Open(70000).second);
  EXPECT_TRUE(Listener::Open(-1).second);
}

// A restarted gateway binds its port at once although connections of the
// old listener linger in TIME_WAIT, whether it listens at once or only
// binds first.
TEST(Listener, RebindsWhileAConnectionIsInTimeWait) {
  for (bool listenNow : {true, false}) {
    SCOPED_TRACE(listenNow ? "listening at once" : "bound first");
    Pair p = Connect("127.0.0.1");
    ASSERT_TRUE(p.server);
    int port = p.listener->Port();
    p.server.reset();  // the listening side closes first: it keeps TIME_WAIT
    char buf[8];
    EXPECT_TRUE(
        IsEof(p.client->Read(buf, sizeof buf, Clock::now() + 1s).second));
    p.client.reset();
    p.listener.reset();
    auto [again, err] = Listener::Open(port, "", listenNow);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(again->Listen());
    EXPECT_FALSE(Listener::Open(port).second.text().empty());  // a live one
  }
}

// A port only bound is the listener's alone: no other socket takes it
// before it listens (one that sets SO_REUSEADDR included), and clients are
// refused until it does.
TEST(Listener, APortOnlyBoundIsHeldAndRefusesClientsUntilItListens) {
  auto [l, err] = Listener::Open(0, "", false);
  ASSERT_FALSE(err) << err.text();
  const int port = l->Port();
  EXPECT_TRUE(Listener::Open(port).second);
  EXPECT_TRUE(Listener::Open(port, "127.0.0.1").second);
  EXPECT_TRUE(Dial("127.0.0.1", port, Clock::now() + 10s).second);
  ASSERT_FALSE(l->Listen());
  EXPECT_FALSE(l->Listen());  // listening already: nothing to do
  auto [client, dialErr] = Dial("127.0.0.1", port, Clock::now() + 10s);
  EXPECT_FALSE(dialErr) << dialErr.text();
  EXPECT_TRUE(Listener::Open(port).second);
}

#ifndef _WIN32
// A Windows process has no descriptor limit to keep a reserve under.

// Takes every free descriptor below the highest one in use, so the next
// ones are handed out in order; returns the next one.
int FillHoles(std::vector<int>& fillers) {
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  for (;;) {
    int fd = dup(0);
    if (fd > highest) {
      close(fd);
      return fd;
    }
    fillers.push_back(fd);
  }
}

// Near the descriptor limit Accept refuses clients (they see the end of
// the stream at once) so that kFdReserve descriptors stay free, and
// accepts again once descriptors are free.
TEST(Listener, AcceptKeepsDescriptorsInReserve) {
  auto [l, err] = Listener::Open(0);
  ASSERT_FALSE(err);
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Dial("127.0.0.1", l->Port(), Clock::now() + 2s).first);
    ASSERT_TRUE(clients.back());
  }
  std::vector<int> fillers;
  int next = FillHoles(fillers);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(next + kFdReserve + 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto first = l->Accept();
  auto second = l->Accept();
  auto refused = l->Accept();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(first.first && second.first);
  EXPECT_EQ(refused.first, nullptr);
  EXPECT_EQ(refused.second.text(), "accept: Too many open files");
  EXPECT_EQ(refused.second.kind(), errs::Kind::kOther);
  char buf[8];
  auto [n, rerr] = clients[2]->Read(buf, sizeof buf, Clock::now() + 1s);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(IsTimeout(rerr)) << rerr.text();
  EXPECT_TRUE(l->Accept().first);
  for (int fd : fillers) close(fd);
}
#endif  // _WIN32

TEST(Listener, CloseWakesABlockedAccept) {
  auto [l, err] = Listener::Open(0);
  ASSERT_FALSE(err);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    l->Close();
  });
  auto [conn, aerr] = l->Accept();
  t.join();
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(aerr);
}

}  // namespace
}  // namespace platform
