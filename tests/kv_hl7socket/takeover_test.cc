// A cluster takeover acted out on one machine with the real program: gateway
// A serves a sender on a data directory and is killed with SIGKILL in the
// middle of the stream, as a failed node is; gateway B starts on the same
// directory (the system has dropped A's lock) and port, as the standby node
// does once the shared disk and the address moved. The sender, like any
// MLLP sender, reconnects and sends again what was not acknowledged. Every
// acknowledged message reaches the reference document server, and B goes
// on numbering after A without reusing a name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <set>

#include "kv_hl7socket/ops_process.h"
#include "refserver/refserver.h"

namespace ops_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The reference server's demo account and settings that upload to it.
std::string ServerSettings(int port) {
  return R"({"2faKey": "", "domain": "d1", "host": "127.0.0.1", )"
         R"("logAck": false, "mllpEndBytes": [28, 13], )"
         R"("mllpReplyBytes": [28, 13], "mllpStartBytes": [11], "port": ")" +
         std::to_string(port) +
         R"(", "prefix": "kelvora", "pwd": "demo-pass", "skipAck": false, )"
         R"("useTls": false, "user": "demo"})";
}

// A message as the gateway spools and uploads it: its last carriage return
// becomes a line feed.
std::string Spooled(const std::string& msg) {
  return msg.substr(0, msg.size() - 1) + "\n";
}

// An MLLP sender as hospital systems are: one connection, one message at a
// time; when the connection fails or no acknowledgement comes, it connects
// again and sends the same message once more. It keeps sending, a message
// every few milliseconds, until the test names the last one.
class ResendingSender {
 public:
  explicit ResendingSender(int port) : port_(port) {}

  // Sends messages 0, 1, ... until Finish(count) and message count-1 is
  // acknowledged; false when a message was not acknowledged within limit.
  bool Run(Ms limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<platform::Conn> conn;
    for (int i = 0; i < count_.load(); ++i) {
      const std::string id = Id(i);
      while (true) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (i >= count_.load()) return true;  // given up by the test
        if (!conn) {
          auto [c, err] = platform::Dial("127.0.0.1", port_,
                                         platform::Clock::now() + Ms(200));
          if (err) {
            std::this_thread::sleep_for(Ms(20));
            continue;
          }
          conn = std::move(c);
        }
        if (Exchange(*conn, id)) break;
        conn.reset();
        reconnects_.fetch_add(1);
      }
      acknowledged_.fetch_add(1);
      std::this_thread::sleep_for(Ms(2));
    }
    return true;
  }
  void Finish(int count) { count_ = count; }

  static std::string Id(int i) { return "TK" + std::to_string(100000 + i); }
  int acknowledged() const { return acknowledged_.load(); }
  int reconnects() const { return reconnects_.load(); }

 private:
  const int port_;
  std::atomic<int> count_{std::numeric_limits<int>::max()};
  std::atomic<int> acknowledged_{0}, reconnects_{0};
};

// The messages of sender 0..count-1 the server lacks.
int Missing(refserver::Server& server, int count) {
  std::set<std::string> bytes;
  for (const auto& m : server.StoredMessages()) bytes.insert(m.bytes);
  int n = 0;
  for (int i = 0; i < count; ++i) {
    n += !bytes.contains(Spooled(Message(ResendingSender::Id(i))));
  }
  return n;
}

TEST_F(OpsTest, TakeoverOnTheSameDirectoryLosesNoAcknowledgedMessage) {
  refserver::Config config;
  config.domains = {{"d1", "Demo"}};
  config.accounts = {{"demo", "demo-pass", {}, "", false}};
  refserver::Server server(config);
  auto [serverPort, serverErr] = server.Start(0);
  ASSERT_FALSE(serverErr) << serverErr.text();
  // Each save takes a while, so the uploader runs behind the sender and
  // messages wait in the spool when A dies (as they do whenever senders
  // are faster than the document server), one of them perhaps mid-upload.
  server.AddFault(
      refserver::Fault::Delay("HL7_Socket_Document_Add", 0, Ms(15)));
  Prepare(data_, ServerSettings(serverPort));
  const std::vector<std::string> args = {"--data", data_.string()};

  ResendingSender sender(port_);
  pid_t a = StartGateway(args, "a");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("a");
  std::atomic<bool> finished{false};
  std::thread stream([&] { finished = sender.Run(Ms(60000)); });
  struct Joiner {
    ResendingSender& s;
    std::thread& t;
    ~Joiner() {
      s.Finish(0);
      if (t.joinable()) t.join();
    }
  } joiner{sender, stream};

  // After A uploaded some messages and while it holds others.
  ASSERT_TRUE(WaitFor(
      [&] {
        return sender.acknowledged() >= 100 &&
               server.StoredMessages().size() >= 5;
      },
      Ms(30000)))
      << Out("a");
  kill(a, SIGKILL);
  waitpid(a, nullptr, 0);
  std::erase(pids_, a);

  pid_t b = StartGateway(args, "b");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("b");
  EXPECT_THAT(Err("b") + Out("b"), Not(HasSubstr("in use")));
  const int messages = sender.acknowledged() + 100;
  // One batch holds them all, so names on the server are unique.
  ASSERT_LT(messages, 1000);
  sender.Finish(messages);
  stream.join();
  ASSERT_TRUE(finished) << "acknowledged " << sender.acknowledged() << "\n"
                        << Out("b");
  EXPECT_GE(sender.reconnects(), 1);

  // Every message reaches the server. Two may come twice: the one in
  // flight from the sender at the kill (A stored it, the sender sent it
  // again to B) and the one A was uploading (saved, not yet deleted, so B
  // uploads its file again, under the same name).
  auto missing = [&] { return Missing(server, messages); };
  EXPECT_TRUE(WaitFor([&] { return missing() == 0; }, Ms(30000)))
      << missing() << " missing\n"
      << Out("b");
  EXPECT_EQ(Interrupt(b), 0);
  std::map<std::string, int> copies;
  std::map<std::string, std::string> byName;
  int stored = 0;
  for (const refserver::StoredMessage& m : server.StoredMessages()) {
    ++stored;
    ++copies[m.bytes];
    // B numbers after A: a name comes again only with the same file.
    auto [it, fresh] = byName.emplace(m.name, m.bytes);
    EXPECT_TRUE(fresh || it->second == m.bytes)
        << m.name << " names two different messages";
  }
  int extra = 0;
  for (int i = 0; i < messages; ++i) {
    extra += std::max(copies[Spooled(Message(ResendingSender::Id(i)))] - 1, 0);
  }
  EXPECT_LE(extra, 2);
  EXPECT_EQ(stored, messages + extra);
}

// A clean-up deletes the lock file while gateway A serves a sender, and a
// second gateway is started on the same directory: it refuses at once and
// touches nothing (no replay of A's journal, no upload beside A), A makes
// its lock file again, and every acknowledged message reaches the server.
TEST_F(OpsTest, DeletedLockFileStillKeepsASecondGatewayOffTheSpool) {
  refserver::Config config;
  config.domains = {{"d1", "Demo"}};
  config.accounts = {{"demo", "demo-pass", {}, "", false}};
  refserver::Server server(config);
  auto [serverPort, serverErr] = server.Start(0);
  ASSERT_FALSE(serverErr) << serverErr.text();
  // The uploader runs behind the sender, so A's journal stands for files
  // not yet uploaded when the second gateway comes.
  server.AddFault(
      refserver::Fault::Delay("HL7_Socket_Document_Add", 0, Ms(15)));
  Prepare(data_, ServerSettings(serverPort));
  const std::vector<std::string> args = {"--data", data_.string()};

  ResendingSender sender(port_);
  pid_t a = StartGateway(args, "a");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("a");
  std::atomic<bool> finished{false};
  std::thread stream([&] { finished = sender.Run(Ms(60000)); });
  struct Joiner {
    ResendingSender& s;
    std::thread& t;
    ~Joiner() {
      s.Finish(0);
      if (t.joinable()) t.join();
    }
  } joiner{sender, stream};
  ASSERT_TRUE(WaitFor([&] { return sender.acknowledged() >= 100; }, Ms(30000)))
      << Out("a");

  const fs::path lockFile = data_ / "kv_hl7socket.lock";
  ASSERT_TRUE(fs::remove(lockFile));
  std::vector<std::string> words = args;
  words.push_back("debug");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(words, "second"), 1);
  // Refused before it tried the port (which it would wait for).
  EXPECT_LT(std::chrono::steady_clock::now() - started, Ms(8000));
  EXPECT_THAT(Err("second") + Out("second"),
              HasSubstr("is in use by another gateway"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return kv_hl7socket::ReadFile(lockFile) == std::to_string(a) + "\n";
      },
      Ms(10000)));

  const int messages = sender.acknowledged() + 100;
  ASSERT_LT(messages, 1000);
  sender.Finish(messages);
  stream.join();
  ASSERT_TRUE(finished) << "acknowledged " << sender.acknowledged();
  EXPECT_TRUE(
      WaitFor([&] { return Missing(server, messages) == 0; }, Ms(30000)))
      << Missing(server, messages) << " missing\n"
      << Out("a");
  EXPECT_EQ(Interrupt(a), 0);
  // Only A uploaded: no message twice.
  EXPECT_EQ(server.StoredMessages().size(), static_cast<size_t>(messages));
}

}  // namespace
}  // namespace ops_test
