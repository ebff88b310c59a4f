// Sockets with deadlines over loopback: reads that time out, end of stream,
// all local addresses, and waking a blocked accept.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <thread>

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
  EXPECT_TRUE(IsTimeout(err)) << err.text();
  EXPECT_GE(Clock::now() - start, 100ms);

  p.client.reset();
  auto [n2, err2] = p.server->Read(buf, sizeof buf, Clock::now() + 1s);
  EXPECT_EQ(n2, 0u);
  EXPECT_TRUE(IsEof(err2)) << err2.text();
}

TEST(Socket, WriteDeadlinePassesWhenThePeerDoesNotRead) {
  Pair p = Connect("127.0.0.1");
  std::string big(64 << 20, 'x');
  auto err = p.server->Write(big, Clock::now() + 200ms);
  EXPECT_TRUE(IsTimeout(err)) << err.text();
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
