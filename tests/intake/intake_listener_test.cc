// The port listener and connection task over real loopback sockets: what a
// client sees, what is spooled and logged, the pool's verdicts, and broken
// input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "intake/port_listener.h"
#include "intake_fixture.h"
#include "platform/env.h"
#include "support/tags/tags.h"
#ifdef _WIN32
#include "platform/win32/text.h"
#endif

namespace intake {
namespace {

using namespace intake_test;

class ListenerTest : public ::testing::Test {
 protected:
  LogCapture log_;
  TempData data_;
  Pool pool_;

  // Sends one frame and returns the reply that came back within limit.
  static std::string Exchange(platform::Conn& c, const std::string& content,
                              std::chrono::milliseconds limit = 2000ms) {
    EXPECT_FALSE(c.Write(Frame(content), platform::Clock::now() + 1s));
    auto replies = ReadReplies(c, 1, limit);
    return replies.empty() ? "" : replies[0];
  }
};

// The port is the decimal number the name shows a person; a name that
// shows none gives 0, which the listener refuses to open. (The service and
// the uploader read names alike: see service_test's port-name table.)
TEST(PortFromName, ReadsTheDecimalNumberOfTheName) {
  struct Case {
    const char* dir;
    int want;
  } cases[] = {
      {"port5932", 5932},  {"PORT5932", 5932}, {"port0042", 42},
      {"port05932", 5932}, {"port0x1F90", 0},  {"port017", 17},
      {"port8_080", 0},    {"port+80", 0},     {"port-1", 0},
      {"port0", 0},        {"port65536", 0},   {"portal", 0},
      {"port", 0},         {"report7000", 0},
  };
  TempDir dir;
  settings::Settings settings(settings::SettingsOptions{dir.path(), 5000ms});
  Pool pool;
  for (const auto& c : cases) {
    auto b = NewPortListener(fs::path("/data/mllp") / c.dir, settings, pool);
    EXPECT_EQ(b->PortFromName(), c.want) << c.dir;
  }
  auto trailing = NewPortListener("/data/mllp/port7000/", settings, pool);
  EXPECT_EQ(trailing->PortFromName(), 7000);
  auto [port, err] =
      NewPortListener("/data/mllp/port0x1F90", settings, pool)->Open();
  EXPECT_EQ(err.text(), "no port in the name of /data/mllp/port0x1F90");
}

// A listener closed while connections are open: new clients are refused at
// once, the port is free again, and the open connection is still served.
TEST_F(ListenerTest, CloseListenerFreesThePortAndKeepsConnections) {
  RunningPort port(data_, pool_);
  auto c = DialPort(port.port);
  EXPECT_EQ(AckControlId(Exchange(*c, SampleMsg("K1", "\r"))), "K1");
  port.listener->CloseListener();
  auto [again, err] = platform::Listener::Open(port.port);
  EXPECT_FALSE(err) << err.text();
  again.reset();
  EXPECT_EQ(AckControlId(Exchange(*c, SampleMsg("K2", "\r"))), "K2");
  EXPECT_EQ(port.Spooled().size(), 2u);
}

// The seam of the Env: a directory flush that fails after the rename. The
// client gets no acknowledgement, the connection closes, and the spool
// holds neither the message nor a temporary file; the sender's retry goes
// through once the disk is well again.
// The platform's Env, except that every flush of a journal segment fails
// while fail is set.
class FailingJournalSync : public platform::EnvWrapper {
 public:
  FailingJournalSync() : EnvWrapper(platform::Env::Default()) {}
  std::pair<std::unique_ptr<platform::JournalFile>, errs::Error>
  OpenJournalFile(const fs::path& path, uint64_t size) override {
    struct File : platform::JournalFile {
      std::unique_ptr<platform::JournalFile> real;
      FailingJournalSync* env;
      errs::Error Write(uint64_t offset, std::string_view data) override {
        return real->Write(offset, data);
      }
      errs::Error Sync() override {
        if (env->fail) return errs::Error("fsync journal segment: I/O error");
        return real->Sync();
      }
    };
    auto [real, err] = EnvWrapper::OpenJournalFile(path, size);
    if (err) return {nullptr, err};
    auto file = std::make_unique<File>();
    file->real = std::move(real);
    file->env = this;
    return {std::move(file), errs::Error()};
  }
  std::atomic<bool> fail{true};
};

// A flush that fails (a directory's, or the journal's) gets no
// acknowledgement and leaves no file; once the disk recovers the port
// stores again (after a journal failure, once restarted: a journal that
// failed a flush may have lost what it held, so it takes nothing more).
TEST_F(ListenerTest, FailedFlushGetsNoAckAndLeavesNothing) {
  FailingDirSync dirs;
  FailingJournalSync journal;
  struct Case {
    const char* name;
    bool journal;
    std::atomic<bool>* fail;
    platform::Env* env;
  } cases[] = {{"directory flush, no journal", false, &dirs.fail, &dirs},
               {"journal flush", true, &journal.fail, &journal}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempData data;
    IntakeOptions o = RunningPort::Fast();
    o.env = tc.env;
    data.Set("intakeJournal", tc.journal);
    data.Erase("mllpEndBytes");  // learned from the first stored message
    // The disk fails once the port has started (its journal opened).
    *tc.fail = false;
    auto port = std::make_unique<RunningPort>(data, pool_, o);
    *tc.fail = true;
    auto c = DialPort(port->port);
    ASSERT_FALSE(
        c->Write(Frame(SampleMsg("F1", "\r")), platform::Clock::now() + 1s));
    EXPECT_EQ(ReadAll(*c, 5000ms), "");
    EXPECT_TRUE(log_.WaitFor("8iejdk Reply not Okay sreygx: fsync "));
    EXPECT_TRUE(Names(port->files / "batch000000001").empty());
    // Framing is learned from stored messages only.
    auto learned = [&] {
      return !ezjson::GetArrayOfInts(data.settings.Get(), {"mllpEndBytes"})
                  .second;
    };
    EXPECT_FALSE(learned());
    EXPECT_FALSE(log_.Has("ouefki"));

    *tc.fail = false;
    if (tc.journal) {
      auto e = DialPort(port->port);
      EXPECT_EQ(AckControlId(Exchange(*e, SampleMsg("F2", "\r"))), "");
      e.reset();
      c.reset();
      port.reset();
      port = std::make_unique<RunningPort>(data, pool_, o);
    }
    auto d = DialPort(port->port);
    EXPECT_EQ(AckControlId(Exchange(*d, SampleMsg("F1", "\r"))), "F1");
    EXPECT_EQ(port->Spooled(),
              (std::vector<std::string>{SampleMsg("F1", "\r") + "\n"}));
    EXPECT_TRUE(learned());
    EXPECT_TRUE(log_.Has("ouefki First Message:"));
    log_.Clear();
  }
}

// "intakeJournal" decides, when the port starts, where a message is made
// durable: absent or true, in the port's journal (a failing directory flush
// does not stop it); false, in its own file and directory entry (so a
// failing directory flush refuses it), and no journal is made.
TEST_F(ListenerTest, TheIntakeJournalSettingChoosesTheDurablePath) {
  struct Case {
    const char* name;
    std::optional<bool> setting;
    bool acked, journal;
  } cases[] = {{"absent", std::nullopt, true, true},
               {"true", true, true, true},
               {"false", false, false, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempData data;
    if (tc.setting) data.Set("intakeJournal", *tc.setting);
    // Directory flushes fail from the first message on (the journal's own
    // start flushes its directories before).
    FailingDirSync env;
    env.fail = false;
    IntakeOptions o = RunningPort::Fast();
    o.env = &env;
    RunningPort port(data, pool_, o);
    env.fail = true;
    auto c = DialPort(port.port);
    EXPECT_EQ(AckControlId(Exchange(*c, SampleMsg("J1", "\r"))),
              tc.acked ? "J1" : "");
    EXPECT_EQ(fs::exists(data.dir.path() / "port5932" / "journal"), tc.journal);
    env.fail = false;
  }
}

TEST_F(ListenerTest, ThreeMessagesThenClose) {
  RunningPort port(data_, pool_);
  auto c = DialPort(port.port);
  for (int i = 0; i < 3; ++i) {
    std::string id = "C" + std::to_string(i);
    EXPECT_EQ(AckControlId(Exchange(*c, SampleMsg(id, "\r"))), id);
  }
  c.reset();
  ASSERT_TRUE(log_.WaitFor("iresof Closing socket"));
  EXPECT_EQ(port.Spooled(),
            (std::vector<std::string>{SampleMsg("C0", "\r") + "\n",
                                      SampleMsg("C1", "\r") + "\n",
                                      SampleMsg("C2", "\r") + "\n"}));
  auto created = log_.With("jlsfff Creating socket ");
  ASSERT_EQ(created.size(), 1u);
  const std::string id = created[0].substr(created[0].find("socket ") + 7, 6);
  // Each connection line names the port and the sender, and why it ended.
  const std::string context =
      " on port " + std::to_string(port.port) + " from 127.0.0.1:";
  EXPECT_TRUE(log_.Has("jlsfff Creating socket " + id + context));
  auto ended = log_.With("wjdksf EOF " + id + context);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].ends_with(", closed by the sender")) << ended[0];
  auto closed = log_.With("iresof Closing socket " + id + context);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].ends_with(", closed by the sender")) << closed[0];
  EXPECT_TRUE(log_.With(std::string(tags::kReceived)).empty());
  // One receipt line per message, with its control ID and spool name.
  auto received = log_.With("rcvkid Received control ID ");
  ASSERT_EQ(received.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(received[i],
                testing::HasSubstr("control ID C" + std::to_string(i) + " "));
    EXPECT_THAT(received[i], testing::HasSubstr(context));
    EXPECT_THAT(received[i], testing::HasSubstr("socket id " + id));
    EXPECT_THAT(received[i],
                testing::HasSubstr("stored as port5932/batch000000001/"
                                   "msg00000000" +
                                   std::to_string(i + 1) + ", ACK sent"));
  }
  // The first spooled message wrote the missing logAck.
  auto [logAck, err] = ezjson::GetBool(data_.settings.Get(), {"logAck"});
  EXPECT_FALSE(err);
  EXPECT_FALSE(logAck);
}

// The idle ticks are routine: logged (never written to the console) only
// with debugLog.
TEST_F(ListenerTest, IdleClientStaysAndReportsInactivity) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debugLog" : "no debugLog");
    LogCapture log;
    data_.Set("debugLog", debug);
    RunningPort port(data_, pool_);
    testing::internal::CaptureStderr();
    auto c = DialPort(port.port);
    std::this_thread::sleep_for(400ms);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(log.Has("debug: >Pool.InactivityC "), debug);
    EXPECT_EQ(log.Has("debug: <Pool.InactivityC "), debug);
    EXPECT_EQ(AckControlId(Exchange(*c, SampleMsg("late", "\r"))), "late");
  }
}

TEST_F(ListenerTest, SkipAckSendsNothingButSpools) {
  data_.Set("skipAck", true);
  RunningPort port(data_, pool_);
  auto c = DialPort(port.port);
  ASSERT_FALSE(
      c->Write(Frame(SampleMsg("S1", "\r")) + Frame(SampleMsg("S2", "\r")),
               platform::Clock::now() + 1s));
  EXPECT_EQ(ReadAll(*c, 400ms), "");
  EXPECT_EQ(port.Spooled().size(), 2u);
}

TEST_F(ListenerTest, LogAckLogsEachAcknowledgement) {
  data_.Set("logAck", true);
  RunningPort port(data_, pool_);
  auto c = DialPort(port.port);
  std::string ack = Exchange(*c, SampleMsg("L1", "\r"));
  EXPECT_EQ(AckControlId(ack), "L1");
  ASSERT_TRUE(log_.WaitFor("djslpa ACK "));
  auto lines = log_.With("djslpa ACK ");
  ASSERT_EQ(lines.size(), 1u);
  // The line ends with the framed acknowledgement, its control bytes
  // escaped: the log line stays one line.
  std::string escaped;
  for (char ch : ack) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(ch));
    escaped += ch >= 0x20 && ch < 0x7f && ch != '\\' && ch != '"'
                   ? std::string(1, ch)
                   : std::string(hex);
  }
  EXPECT_TRUE(lines[0].ends_with(" " + escaped)) << lines[0];
  EXPECT_NE(escaped.find("\\x1C\\x0D"), std::string::npos) << escaped;
}

TEST_F(ListenerTest, BrokenFramingClosesWithoutReply) {
  RunningPort port(data_, pool_);
  auto c = DialPort(port.port);
  EXPECT_EQ(AckControlId(Exchange(*c, SampleMsg("G1", "\r"))), "G1");
  ASSERT_FALSE(c->Write("garbage\x1c\r", platform::Clock::now() + 1s));
  char buf[16];
  auto [n, err] = c->Read(buf, sizeof buf, platform::Clock::now() + 2s);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(platform::IsEof(err)) << err.text();
  EXPECT_TRUE(log_.WaitFor("kjhytj Received 1 messages from socket id"));
  EXPECT_TRUE(log_.WaitFor("kdjajc Droping socket"));
  EXPECT_THAT(log_.With("kdjajc Droping socket"),
              testing::ElementsAre(testing::AllOf(
                  testing::HasSubstr(" on port " + std::to_string(port.port) +
                                     " from 127.0.0.1:"),
                  testing::EndsWith(": the frame had no start byte"))));
  // The listener goes on serving.
  auto d = DialPort(port.port);
  EXPECT_EQ(AckControlId(Exchange(*d, SampleMsg("G2", "\r"))), "G2");
}

// A message that cannot be stored gets no acknowledgement, and the
// connection is closed at once, so the sender sends it again now.
TEST_F(ListenerTest, RefusedSpoolWriteClosesTheConnectionWithoutReply) {
  WriteFile(data_.dir.path() / "port5932" / "files", "in the way");
  RunningPort port(data_, pool_);
  auto c = DialPort(port.port);
  ASSERT_FALSE(
      c->Write(Frame(SampleMsg("R1", "\r")) + Frame(SampleMsg("R2", "\r")),
               platform::Clock::now() + 1s));
  auto start = platform::Clock::now();
  char buf[64];
  auto [n, err] = c->Read(buf, sizeof buf, platform::Clock::now() + 5s);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(platform::IsEof(err)) << err.text();
  // Closed right after the refusal, not after a time-out of the reader.
  EXPECT_LT(platform::Clock::now() - start, 3s);
  EXPECT_TRUE(log_.WaitFor("iresof Closing socket"));
  auto refused = log_.With("8iejdk Reply not Okay ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0], testing::HasSubstr("- not stored, no ACK sent: "));
  // Neither a receipt line nor control ID for a message not stored.
  EXPECT_TRUE(log_.With("rcvkid").empty());

  // The sender's retry on a new connection goes through once the spool can
  // be written.
  fs::remove(port.files);
  auto d = DialPort(port.port);
  EXPECT_EQ(AckControlId(Exchange(*d, SampleMsg("R1", "\r"))), "R1");
  EXPECT_EQ(port.Spooled(),
            (std::vector<std::string>{SampleMsg("R1", "\r") + "\n"}));
}

TEST_F(ListenerTest, PoolLimitClosesTheLongestQuietConnection) {
  RunningPort port(data_, pool_);
  std::vector<std::unique_ptr<platform::Conn>> clients;
  // Each registers before the next connects, so the first is the oldest.
  for (size_t i = 0; i < 11; ++i) {
    clients.push_back(DialPort(port.port));
    while (pool_.Snapshot().size() < i + 1) std::this_thread::sleep_for(1ms);
  }
  char buf[16];
  auto [n, err] =
      clients[0]->Read(buf, sizeof buf, platform::Clock::now() + 3s);
  EXPECT_TRUE(platform::IsEof(err)) << err.text();
  EXPECT_TRUE(log_.WaitFor("wjdksf connection limit exceeded"));
  EXPECT_THAT(log_.With("wjdksf"),
              testing::ElementsAre(
                  testing::EndsWith(", pushed out by the connection limit")));
  EXPECT_EQ(AckControlId(Exchange(*clients[10], SampleMsg("K", "\r"))), "K");
}

TEST_F(ListenerTest, MixedTrafficKeepsEveryAcknowledgedMessageIntact) {
  RunningPort port(data_, pool_);
  auto c = DialPort(port.port);
  // Three frames in one write, then one frame in small pieces.
  std::string pipelined;
  for (int i = 0; i < 3; ++i)
    pipelined += Frame(SampleMsg("P" + std::to_string(i), "\r"));
  ASSERT_FALSE(c->Write(pipelined, platform::Clock::now() + 1s));
  auto acks = ReadReplies(*c, 3);
  ASSERT_EQ(acks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(AckControlId(acks[i]), "P" + std::to_string(i));
  }
  std::string big = SampleMsg("B", "\r") + "\rOBX|" + std::string(300000, 'z');
  std::string frame = Frame(big);
  for (size_t at = 0; at < frame.size(); at += 1000) {
    ASSERT_FALSE(c->Write(frame.substr(at, 1000), platform::Clock::now() + 1s));
  }
  auto bigAck = ReadReplies(*c, 1);
  ASSERT_EQ(bigAck.size(), 1u);
  EXPECT_EQ(AckControlId(bigAck[0]), "B");
  // A client that gives up in the middle of a frame.
  auto d = DialPort(port.port);
  ASSERT_FALSE(d->Write("\x0bMSH|^~\\&|half", platform::Clock::now() + 1s));
  d.reset();
  std::this_thread::sleep_for(100ms);
  auto spooled = port.Spooled();
  ASSERT_EQ(spooled.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(spooled[i], SampleMsg("P" + std::to_string(i), "\r") + "\n");
  }
  EXPECT_EQ(spooled[3], big + "\n");
}

// A sender that stalls inside a frame for longer than the idle tick (a slow
// link) gets the whole message stored and acknowledged, and its connection
// goes on.
TEST_F(ListenerTest, StallInsideAFrameKeepsTheMessageWhole) {
  RunningPort port(data_, pool_);
  const std::string content = SampleMsg("W1", "\r") +
                              "\rNTE|a\x1c"
                              "b";
  const std::string frame = Frame(content);
  struct Case {
    const char* name;
    size_t at;  // bytes sent before the stall
  } cases[] = {
      {"inside the content", 30},
      {"right after a 28 inside the content", frame.find('\x1c') + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialPort(port.port);
    ASSERT_FALSE(
        conn->Write(frame.substr(0, c.at), platform::Clock::now() + 1s));
    std::this_thread::sleep_for(3 * RunningPort::Fast().read.peek);
    ASSERT_FALSE(conn->Write(frame.substr(c.at), platform::Clock::now() + 1s));
    auto acks = ReadReplies(*conn, 1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(AckControlId(acks[0]), "W1");
    EXPECT_EQ(AckControlId(Exchange(*conn, SampleMsg("W2", "\r"))), "W2");
  }
  EXPECT_EQ(port.Spooled(), (std::vector<std::string>{
                                content + "\n", SampleMsg("W2", "\r") + "\n",
                                content + "\n", SampleMsg("W2", "\r") + "\n"}));
  EXPECT_FALSE(log_.Has("cjjfd6"));
}

// A client that does not read its acknowledgement: the write times out
// part way, and the connection is closed rather than carrying the next
// acknowledgement after a torn one. The message stays stored.
TEST_F(ListenerTest, AckWriteThatFailsClosesTheConnection) {
  RunningPort port(data_, pool_);
  auto c = DialPort(port.port);
  // MSH-3 comes back in the acknowledgement: far more than the socket
  // buffers of both ends hold.
  const std::string content = "MSH|^~\\&|" + std::string(16 << 20, 'z') +
                              "|F|R|F|20240101||ADT^A01|T1|P|2.5\rPID|1";
  ASSERT_FALSE(c->Write(Frame(content), platform::Clock::now() + 30s));
  ASSERT_TRUE(log_.WaitFor("mlackw ACK not written to socket id ", 10s));
  EXPECT_TRUE(log_.Has("(the message is spooled), closing the socket"));
  // What came is a torn acknowledgement, then the end of the stream.
  std::string got;
  char buf[65536];
  errs::Error err;
  for (;;) {
    auto [n, e] = c->Read(buf, sizeof buf, platform::Clock::now() + 5s);
    if (n == 0) {
      err = e;
      break;
    }
    got.append(buf, n);
  }
  EXPECT_FALSE(platform::IsTimeout(err)) << err.text();
  EXPECT_TRUE(got.starts_with("\x0bMSH|"));
  EXPECT_EQ(got.find("MSA|AA|"), std::string::npos);
  EXPECT_EQ(port.Spooled(), (std::vector<std::string>{content + "\n"}));
}

TEST(ListenDeathTest, PortInUseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto [holder, err] = platform::Listener::Open(0);
  ASSERT_FALSE(err);
  TempData data;
  Pool pool;
  IntakeOptions opts = RunningPort::Fast();
  opts.port = holder->Port();
  opts.bindWait = 200ms;
  opts.bindUntilStopped = false;  // where no connection lingers past the wait
  auto b =
      NewPortListener(data.dir.path() / "port5932", data.settings, pool, opts);
  EXPECT_EXIT(b->Listen(), testing::ExitedWithCode(1), "hendk: ");
}

// Where a lingering connection of the old process can hold the port for
// long, the listener keeps trying past its bind wait, logging at most one
// line per period, and serves once the port is free.
TEST(ListenTest, PortInUseIsTriedUntilFreeWhereConnectionsLinger) {
  LogCapture log;
  auto [holder, err] = platform::Listener::Open(0);
  ASSERT_FALSE(err);
  const int port = holder->Port();
  TempData data;
  Pool pool;
  IntakeOptions opts = RunningPort::Fast();
  opts.port = port;
  opts.bindWait = 100ms;
  opts.bindUntilStopped = true;
  opts.bindLogEvery = 400ms;
  std::mutex mu;
  std::vector<std::string> events;
  opts.onError = [&](const std::string& what) {
    std::lock_guard lock(mu);
    events.push_back(what);
  };
  auto b = NewPortListener(data.dir.path() / "port5932", data.settings, pool,
                           opts, RunningPort::SmallJournal());
  std::thread listen([&] { b->Listen(); });
  ASSERT_TRUE(log.WaitFor("hendkr Port " + std::to_string(port) +
                          " still in use, trying again:"));
  std::this_thread::sleep_for(600ms);
  int lines = 0;
  for (const std::string& l : log.Lines()) {
    lines += l.starts_with("hendkr Port " + std::to_string(port) + " still");
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);  // at most one per 400 ms in about 700 ms
  auto reported = [&] {
    std::lock_guard lock(mu);
    return !events.empty();
  };
  for (int i = 0; i < 1000 && !reported(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  {
    // One event however long it lasts, naming who holds the port: here,
    // this process.
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0],
                ::testing::StartsWith("Port " + std::to_string(port) +
                                      " cannot be opened after 100 ms: "));
    std::string owner = std::to_string(platform::Env::Default()->ProcessId());
#ifdef _WIN32
    // Wine's tables carry no owner: it tells that a process listens, not
    // which.
    if (events[0].find("it: unknown;") != std::string::npos) owner = "unknown";
#endif
    EXPECT_THAT(events[0],
                ::testing::HasSubstr("; the process listening on it: " + owner +
                                     "; trying again"));
  }
  holder.reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto [conn, cerr] =
        platform::Dial("127.0.0.1", port, platform::Clock::now() + 1s);
    served = !cerr;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  b->Stop();
  listen.join();
}

// What the system says of an address that is not (yet) the machine's.
errs::Error AddressNotAvailable() {
#ifdef _WIN32
  const std::string text =
      platform::win32::ErrorText(10049);  // WSAEADDRNOTAVAIL
#else
  const std::string text = std::strerror(EADDRNOTAVAIL);
#endif
  return errs::Error("listen tcp 127.0.0.1:1: bind: " + text);
}

// An address not yet the machine's (a network card still coming up at
// system start) is waited for: the port opens once it comes, and fails as
// any other bind error once addressWait is over. Other errors fail at once.
TEST(ListenTest, AnAddressNotYetThereIsWaitedForABoundedTime) {
  struct Case {
    const char* what;
    int failures;  // the opens that fail before the address comes
    std::chrono::milliseconds addressWait;
    errs::Error failure;
    bool opens;
    int tries;  // -1: any number
  } cases[] = {
      {"comes within the wait", 3, 30s, AddressNotAvailable(), true, 4},
      {"never comes", 1 << 30, 300ms, AddressNotAvailable(), false, -1},
      {"another error", 1 << 30, 30s, errs::Error("listen: no"), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    TempData data;
    Pool pool;
    IntakeOptions opts = RunningPort::Fast();
    auto [free, freeErr] = platform::Listener::Open(0);
    ASSERT_FALSE(freeErr);
    opts.port = free->Port();
    free.reset();
    opts.addressWait = c.addressWait;
    int tries = 0;
    opts.openListener = [&](int64_t port, std::string_view address,
                            bool listen) {
      if (++tries <= c.failures) {
        return std::pair<std::unique_ptr<platform::Listener>, errs::Error>(
            nullptr, c.failure);
      }
      return platform::Listener::Open(port, address, listen);
    };
    auto b = NewPortListener(data.dir.path() / "port5932", data.settings, pool,
                             opts, RunningPort::SmallJournal());
    auto [port, err] = b->Open();
    EXPECT_EQ(!err, c.opens) << err.text();
    if (!c.opens) {
      EXPECT_EQ(err, c.failure);
    }
    if (c.tries >= 0) {
      EXPECT_EQ(tries, c.tries);
    }
    const bool waited = c.failure == AddressNotAvailable();
    EXPECT_EQ(
        log.Has("hendka Port " + std::to_string(*opts.port) + " waits up to"),
        waited);
    b->Stop();
  }
}

}  // namespace
}  // namespace intake
