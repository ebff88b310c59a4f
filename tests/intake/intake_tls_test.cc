// MLLP over TLS with real clients: Python's ssl module, openssl s_client,
// and Debian's mllp_send wrapped in TLS by socat, against a test authority
// the suite makes with openssl. Client certificates, certificates replaced,
// near their end or unusable, and hostile clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <functional>

#include "intake_fixture.h"
#include "platform/tls.h"
#include "test_util/fake_clock_env.h"

namespace intake {
namespace {

using namespace intake_test;
using test_util::RunCommand;

// The test authority and its certificates (see make_test_ca.sh), made once.
const fs::path& CaDir() {
  static TempDir* dir = [] {
    auto* d = new TempDir;
    auto [out, status] = RunCommand(std::string(TEST_SOURCE_DIR) +
                                    "/make_test_ca.sh " + d->path().string());
    EXPECT_EQ(status, 0) << out;
    return d;
  }();
  return dir->path();
}

std::string Ca(const std::string& name) { return (CaDir() / name).string(); }

// An mllpTls entry: files are copied under the data directory's "tls" and
// named relative to it.
ezjson::Map TlsEntry(const fs::path& dataDir, const std::string& cert,
                     const std::string& ca = "",
                     std::vector<std::string> subjects = {}) {
  fs::create_directories(dataDir / "tls");
  ezjson::Map m;
  auto copy = [&](const std::string& name) {
    fs::copy_file(CaDir() / name, dataDir / "tls" / name,
                  fs::copy_options::overwrite_existing);
    return "tls/" + name;
  };
  (*m)["certFile"] = copy(cert + ".pem");
  (*m)["keyFile"] = copy(cert + ".key");
  if (!ca.empty()) (*m)["clientCaFile"] = copy(ca + ".pem");
  if (!subjects.empty()) {
    ezjson::Array a;
    for (auto& s : subjects) a->push_back(s);
    (*m)["clientSubjects"] = a;
  }
  return m;
}

struct ClientRun {
  std::string out;
  int status;
  std::vector<std::string> acks() const {
    std::vector<std::string> ids;
    for (size_t at = 0; (at = out.find("ACK ", at)) != std::string::npos;) {
      size_t end = out.find('\n', at);
      ids.push_back(out.substr(at + 4, end - at - 4));
      at = end;
    }
    return ids;
  }
  bool has(std::string_view s) const {
    return out.find(s) != std::string::npos;
  }
};

// The Python client; client names a certificate of the authority's
// directory, or is empty for none.
ClientRun PyClient(int port, const std::string& client,
                   const std::vector<std::string>& ids,
                   const std::string& extra = "") {
  std::string cmd = "/usr/bin/python3 " + std::string(TEST_SOURCE_DIR) +
                    "/tls_mllp_client.py 127.0.0.1 " + std::to_string(port) +
                    " " + Ca("ca.pem");
  if (!client.empty()) {
    cmd += " --cert " + Ca(client + ".pem") + " --key " + Ca(client + ".key");
  }
  for (const auto& id : ids) cmd += " --id " + id;
  auto [out, status] = RunCommand(cmd + " " + extra + " 2>&1");
  return {out, status};
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CaDir().empty());
    // The certificates are made by the first test of the process, which
    // may take seconds under a sanitizer: the clock starts after them.
    clock_.SetNow(std::chrono::system_clock::now());
  }

  IntakeOptions Opts() {
    IntakeOptions o = RunningPort::Fast();
    o.env = &clock_;
    o.onError = [this](const std::string& what) {
      std::lock_guard lock(mu_);
      events_.push_back(what);
    };
    o.tlsHandshakeTimeout = 1500ms;
    return o;
  }
  void SetTls(ezjson::Map entry, const std::string& port = "5932") {
    ezjson::Map all;
    (*all)[port] = entry;
    data_.Set("mllpTls", all);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  LogCapture log_;
  TempData data_;
  Pool pool_;
  // Its wall clock is moved by the test while the listener reads it.
  test_util::FakeClockEnv clock_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(TlsTest, PythonClientWithCertificateIsServedAndItsSubjectLogged) {
  SetTls(TlsEntry(data_.dir.path(), "server", "ca", {"lab"}));
  RunningPort port(data_, pool_, Opts());
  ClientRun run = PyClient(port.port, "lab", {"T1", "T2", "T3"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.has("SUBJECT localhost"));
  EXPECT_EQ(run.acks(), (std::vector<std::string>{"T1", "T2", "T3"}));
  auto spooled = port.Spooled();
  ASSERT_EQ(spooled.size(), 3u);
  EXPECT_EQ(spooled[0], SampleMsg("T1", "\r") + "\n");
  EXPECT_TRUE(log_.WaitFor("subject: CN=lab,O=Hospital")) << log_.All();
  // Each receipt line names the client certificate's subject.
  auto receipts = log_.With("rcvkid Received control ID T");
  ASSERT_EQ(receipts.size(), 3u) << log_.All();
  for (const auto& line : receipts) {
    EXPECT_NE(line.find(" TLS subject \"CN=lab,O=Hospital\" socket id "),
              std::string::npos)
        << line;
  }
  // Never the content.
  EXPECT_FALSE(log_.Has("DOE^JOHN"));
  // Its first common name is "lab", its second someone else's.
  ClientRun two = PyClient(port.port, "twonames", {"TWO"});
  EXPECT_TRUE(two.acks().empty()) << two.out;
  EXPECT_TRUE(log_.WaitFor("subject CN=rogue,CN=lab,O=Hospital not accepted"))
      << log_.All();
  EXPECT_EQ(port.Spooled().size(), 3u);
}

TEST(TlsSubjects, EveryCommonNameMustBeAccepted) {
  struct Case {
    std::string subject;
    std::vector<std::string> names, accepted;
    bool ok;
  } cases[] = {
      {"CN=lab,O=Hospital", {"lab"}, {"lab"}, true},
      {"CN=lab,O=Hospital", {"lab"}, {"CN=lab,O=Hospital"}, true},
      {"CN=lab,O=Hospital", {"lab"}, {}, true},  // no list: any subject
      {"CN=rogue,CN=lab", {"lab", "rogue"}, {"lab"}, false},
      {"CN=lab,CN=rogue", {"rogue", "lab"}, {"lab"}, false},
      {"CN=lab,CN=lab", {"lab", "lab"}, {"lab"}, true},
      {"CN=ris,CN=lab", {"lab", "ris"}, {"lab", "ris"}, true},
      // Listed as a whole subject, it is what the operator asked for.
      {"CN=rogue,CN=lab", {"lab", "rogue"}, {"CN=rogue,CN=lab"}, true},
      {"O=Hospital", {}, {"lab", ""}, false},
      {"CN=,O=Hospital", {""}, {"lab"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(platform::SubjectAccepted(c.subject, c.names, c.accepted), c.ok);
  }
}

TEST_F(TlsTest, RefusedClientsAreLoggedWithReasonAndServeNothing) {
  struct Case {
    const char* client;
    const char* reason;  // in the log line of the refusal
  } cases[] = {
      {"", "certificate"},         // none sent
      {"foreign", "certificate"},  // another authority
      {"intruder", "subject CN=intruder not accepted"},
  };
  SetTls(TlsEntry(data_.dir.path(), "server", "ca",
                  {"CN=lab,O=Hospital", "CN=other"}));
  RunningPort port(data_, pool_, Opts());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    log_.Clear();
    ClientRun run = PyClient(port.port, c.client, {"NO"});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_TRUE(run.acks().empty());
    ASSERT_TRUE(log_.WaitFor("TLS handshake with 127.0.0.1 failed"))
        << log_.All();
    auto lines = log_.With("TLS handshake with");
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(port.Spooled().empty());
  // The accepted subject, by its whole name, still gets through.
  EXPECT_EQ(PyClient(port.port, "lab", {"OK"}).acks(),
            std::vector<std::string>{"OK"});
}

TEST_F(TlsTest, OpensslSClientIsServed) {
  SetTls(TlsEntry(data_.dir.path(), "server"));
  RunningPort port(data_, pool_, Opts());
  fs::path msg = data_.dir.path() / "msg.hl7";
  WriteFile(msg, Frame(SampleMsg("SC1", "\r")));
  // s_client sends the file and gives the reply a second before it ends
  // with its input.
  auto [out, status] = RunCommand("(cat " + msg.string() +
                                  "; sleep 1) | timeout 10 openssl s_client "
                                  "-quiet -no_ign_eof -CAfile " +
                                  Ca("ca.pem") + " -connect 127.0.0.1:" +
                                  std::to_string(port.port) + " 2>&1");
  EXPECT_EQ(AckControlId(out), "SC1") << out;
  EXPECT_EQ(port.Spooled().size(), 1u);
}

TEST_F(TlsTest, MllpSendThroughSocatTls) {
  SetTls(TlsEntry(data_.dir.path(), "server", "ca"));
  RunningPort port(data_, pool_, Opts());
  std::string input;
  for (int i = 0; i < 5; ++i) {
    input += Frame(SampleMsg("SO" + std::to_string(i), "\r"));
  }
  fs::path file = data_.dir.path() / "messages.hl7";
  WriteFile(file, input);
  // socat takes mllp_send's plain connection on a local port of its own and
  // carries it over TLS with the lab certificate; the shell ends it by PID.
  auto [plainListener, err] = platform::Listener::Open(0);
  ASSERT_FALSE(err);
  const int plainPort = plainListener->Port();
  plainListener.reset();
  const std::string script =
      "socat TCP-LISTEN:" + std::to_string(plainPort) +
      ",bind=127.0.0.1,reuseaddr OPENSSL:127.0.0.1:" +
      std::to_string(port.port) + ",cert=" + Ca("lab.pem") +
      ",key=" + Ca("lab.key") + ",cafile=" + Ca("ca.pem") +
      ",verify=1,commonname=localhost & S=$!; sleep 0.5; "
      "/usr/bin/mllp_send --port " +
      std::to_string(plainPort) + " --file " + file.string() +
      " 127.0.0.1; R=$?; kill $S 2>/dev/null; wait $S; "
      "exit $R";
  auto [out, status] = RunCommand("sh -c '" + script + "' 2>&1");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\x0b'), 5) << out;
  EXPECT_EQ(port.Spooled().size(), 5u);
}

TEST_F(TlsTest, OldProtocolIsRefused) {
  SetTls(TlsEntry(data_.dir.path(), "server"));
  RunningPort port(data_, pool_, Opts());
  ClientRun old = PyClient(port.port, "", {"OLD"}, "--max-tls 1.1");
  EXPECT_NE(old.status, 0) << old.out;
  ClientRun v12 = PyClient(port.port, "", {"V12"}, "--max-tls 1.2");
  EXPECT_TRUE(v12.has("VERSION TLSv1.2")) << v12.out;
  EXPECT_EQ(v12.acks(), std::vector<std::string>{"V12"});
}

// A port whose certificate cannot serve stays shut with a clear error; a
// plain port beside it serves.
TEST_F(TlsTest, UnusableCertificateKeepsOnlyItsPortShut) {
  struct Case {
    std::function<ezjson::Map(const fs::path&)> entry;
    const char* error;
  } cases[] = {
      {[](const fs::path& d) { return TlsEntry(d, "expired"); },
       "certificate has expired"},
      {[](const fs::path& d) {
         ezjson::Map m = TlsEntry(d, "server");
         TlsEntry(d, "renewed");
         (*m)["keyFile"] = "tls/renewed.key";
         return m;
       },
       "does not match certificate"},
      {[](const fs::path& d) {
         ezjson::Map m = TlsEntry(d, "server");
         (*m)["certFile"] = "tls/missing.pem";
         return m;
       },
       "missing.pem"},
      {[](const fs::path&) {
         ezjson::Map m;
         (*m)["certThumbprint"] = std::string(40, 'a');
         return m;
       },
       "certThumbprint, certSubject and pfxFile are for Windows"},
      {[](const fs::path&) {
         ezjson::Map m;
         (*m)["certSubject"] = "localhost";
         return m;
       },
       "certThumbprint, certSubject and pfxFile are for Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    log_.Clear();
    SetTls(c.entry(data_.dir.path()));
    auto shut = NewPortListener(data_.dir.path() / "port5932", data_.settings,
                                pool_, Opts(), RunningPort::SmallJournal());
    auto [p, err] = shut->Open();
    EXPECT_NE(err.text().find("TLS port 5932 not started"), std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    // Listen reports it and waits instead of ending the process.
    std::thread waiting([&] { shut->Listen(); });
    EXPECT_TRUE(log_.WaitFor("TLS port 5932 not started"));
    EXPECT_TRUE(log_.Has("without a restart"));
    auto other = NewPortListener(data_.dir.path() / "port6000", data_.settings,
                                 pool_, Opts(), RunningPort::SmallJournal());
    auto [otherPort, otherErr] = other->Open();
    ASSERT_FALSE(otherErr) << otherErr.text();
    std::thread t([&] { other->Listen(); });
    auto conn = DialPort(otherPort);
    conn->Write(Frame(SampleMsg("PL", "\r")), platform::Clock::now() + 1s);
    auto replies = ReadReplies(*conn, 1);
    EXPECT_EQ(replies.size(), 1u);
    other->Stop();
    t.join();
    shut->Stop();
    waiting.join();
  }
  EXPECT_FALSE(Events().empty());
}

// A TLS port whose certificate was missing at the start opens once it is in
// place, without a restart, and never served plain meanwhile.
TEST_F(TlsTest, ShutPortOpensOnceItsCertificateIsInPlace) {
  ezjson::Map entry = TlsEntry(data_.dir.path(), "server");
  fs::rename(data_.dir.path() / "tls/server.pem",
             data_.dir.path() / "tls/later.pem");
  SetTls(entry);
  IntakeOptions opts = Opts();
  opts.lookEvery = 50ms;
  {
    auto [l, err] = platform::Listener::Open(0);
    ASSERT_FALSE(err);
    opts.port = l->Port();
  }
  auto listener = NewPortListener(data_.dir.path() / "port5932", data_.settings,
                                  pool_, opts, RunningPort::SmallJournal());
  std::thread listening([&] { listener->Listen(); });
  ASSERT_TRUE(log_.WaitFor("TLS port 5932 not started"));
  std::this_thread::sleep_for(300ms);  // several looks
  EXPECT_EQ(log_.With("TLS port 5932 not started").size(), 1u) << log_.All();
  auto [conn, dialErr] =
      platform::Dial("127.0.0.1", *opts.port, platform::Clock::now() + 2s);
  EXPECT_TRUE(dialErr) << "the port listened without its certificate";

  fs::rename(data_.dir.path() / "tls/later.pem",
             data_.dir.path() / "tls/server.pem");
  ASSERT_TRUE(log_.WaitFor("listening on port")) << log_.All();
  ClientRun run = PyClient(static_cast<int>(*opts.port), "", {"LATE"});
  EXPECT_EQ(run.acks(), std::vector<std::string>{"LATE"}) << run.out;
  listener->Stop();
  listening.join();
}

// A port that started with TLS keeps it whatever a reload does to its entry
// (an older file restored, a typo): plain senders stay refused, client
// certificates stay required, and the change is logged and reported. A
// valid entry that asks less of clients is applied, and reported.
TEST_F(TlsTest, EntryRemovedOrBrokenAtReloadKeepsTheLastCertificate) {
  SetTls(TlsEntry(data_.dir.path(), "server", "ca", {"lab"}));
  IntakeOptions opts = Opts();
  opts.lookEvery = 50ms;
  RunningPort port(data_, pool_, opts);
  ezjson::Map broken;
  (*broken)["certFile"] = int64_t{5};
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* logged;
  } cases[] = {
      {"removed", [&] { data_.Erase("mllpTls"); },
       "mllpTls entry of port 5932 removed"},
      {"broken", [&] { SetTls(broken); },
       "mllpTls entry of port 5932 not usable"},
      {"not an object", [&] { data_.Set("mllpTls", "none"); },
       "mllpTls entry of port 5932 not usable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    c.change();
    ASSERT_TRUE(log_.WaitFor(c.logged)) << log_.All();
    EXPECT_TRUE(log_.Has("keeps TLS with its last certificate"));
    auto plain = DialPort(port.port);
    plain->Write(Frame(SampleMsg("PLAIN", "\r")), platform::Clock::now() + 1s);
    EXPECT_EQ(ReadAll(*plain, 4000ms).find("MSA"), std::string::npos);
    EXPECT_TRUE(PyClient(port.port, "", {"NOCERT"}).acks().empty());
    EXPECT_TRUE(PyClient(port.port, "intruder", {"NO"}).acks().empty());
    EXPECT_EQ(PyClient(port.port, "lab", {"LAB"}).acks(),
              std::vector<std::string>{"LAB"});
  }
  EXPECT_EQ(port.Spooled().size(), std::size(cases));
  auto reported = [&](const std::string& what) {
    auto events = Events();
    return std::count_if(events.begin(), events.end(), [&](auto& e) {
      return e.find(what) != std::string::npos;
    });
  };
  EXPECT_EQ(reported("removed: the port keeps TLS"), 1);
  EXPECT_EQ(reported("not usable"), 2);

  // A good entry again, then one without client certificates: applied, and
  // reported as a widening.
  SetTls(TlsEntry(data_.dir.path(), "server", "ca", {"lab"}));
  EXPECT_EQ(PyClient(port.port, "lab", {"LAB2"}).acks().size(), 1u);
  SetTls(TlsEntry(data_.dir.path(), "server"));
  ASSERT_TRUE(log_.WaitFor("client certificates are no longer asked for"))
      << log_.All();
  EXPECT_EQ(PyClient(port.port, "", {"OPEN"}).acks().size(), 1u);
  EXPECT_EQ(reported("mllpTls of port 5932 widened"), 1);
}

TEST_F(TlsTest, ReplacedCertificateServesNewConnectionsOnly) {
  SetTls(TlsEntry(data_.dir.path(), "server"));
  RunningPort port(data_, pool_, Opts());
  // A connection opened under the first certificate, still open when it is
  // replaced, sends again afterwards.
  std::string cmd = "/usr/bin/python3 " + std::string(TEST_SOURCE_DIR) +
                    "/tls_mllp_client.py 127.0.0.1 " +
                    std::to_string(port.port) + " " + Ca("ca.pem") +
                    " --id EARLY --hold 1.5 --late LATE 2>&1";
  ClientRun held;
  std::thread holder([&] {
    auto [out, status] = RunCommand(cmd);
    held = {out, status};
  });
  ASSERT_TRUE(log_.WaitFor("TLS socket"));
  // Replaced as an operator would: new files under the same names.
  fs::copy_file(CaDir() / "renewed.pem", data_.dir.path() / "tls/server.pem",
                fs::copy_options::overwrite_existing);
  fs::copy_file(CaDir() / "renewed.key", data_.dir.path() / "tls/server.key",
                fs::copy_options::overwrite_existing);
  ClientRun fresh = PyClient(port.port, "", {"NEW"});
  EXPECT_TRUE(fresh.has("SUBJECT renewed")) << fresh.out;
  EXPECT_EQ(fresh.acks(), std::vector<std::string>{"NEW"});
  holder.join();
  EXPECT_TRUE(held.has("SUBJECT localhost")) << held.out;
  EXPECT_EQ(held.acks(), (std::vector<std::string>{"EARLY", "LATE"}));
  EXPECT_TRUE(log_.Has("certificate loaded anew"));
}

TEST_F(TlsTest, CertificateNearItsEndIsReportedOnceADay) {
  SetTls(TlsEntry(data_.dir.path(), "soon"));
  RunningPort port(data_, pool_, Opts());
  auto nearEnd = [&] {
    size_t n = 0;
    for (auto& e : Events()) n += e.find("expires in") != std::string::npos;
    return n;
  };
  EXPECT_EQ(nearEnd(), 1u);
  EXPECT_NE(Events()[0].find("expires in 9 days"), std::string::npos)
      << Events()[0];
  EXPECT_EQ(PyClient(port.port, "", {"S1"}).acks().size(), 1u);
  EXPECT_EQ(nearEnd(), 1u);
  clock_.Advance(std::chrono::hours(25));
  EXPECT_EQ(PyClient(port.port, "", {"S2"}).acks().size(), 1u);
  EXPECT_EQ(nearEnd(), 2u);
}

// A port no client reaches still looks at its certificate every
// lookEvery and reports it once a day.
TEST_F(TlsTest, CertificateNearItsEndIsReportedWithoutTraffic) {
  SetTls(TlsEntry(data_.dir.path(), "soon"));
  IntakeOptions opts = Opts();
  opts.lookEvery = 20ms;
  std::atomic<int> nearEnd = 0;
  opts.onError = [&](const std::string& what) {
    if (what.find("expires in") != std::string::npos) ++nearEnd;
  };
  RunningPort port(data_, pool_, opts);
  EXPECT_EQ(nearEnd, 1);  // at the start
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(nearEnd, 1);  // checked ten times since, but within the day
  clock_.Advance(std::chrono::hours(25));
  for (int i = 0; i < 200 && nearEnd < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(nearEnd, 2);
  EXPECT_EQ(log_.With("expires in 8 days").size(), 1u) << log_.All();
}

// Clients that do not follow the protocol: each is closed, and a well
// behaved client served meanwhile is not disturbed.
TEST_F(TlsTest, HostileClientsAreClosedWithoutHarmToOthers) {
  SetTls(TlsEntry(data_.dir.path(), "server"));
  RunningPort port(data_, pool_, Opts());
  // A record header announcing more than a record may hold.
  const std::string oversized("\x16\x03\x03\xff\xff", 5);
  // The first bytes of a ClientHello, then nothing.
  const std::string half("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain MLLP", Frame(SampleMsg("PLAIN", "\r"))},
      {"garbage", std::string("\x00\xff\x13garbage\r\n", 12)},
      {"oversized record", oversized + std::string(64, 'x')},
      {"half handshake", half},
  };
  std::vector<std::unique_ptr<platform::Conn>> hostile;
  for (const Case& c : cases) {
    hostile.push_back(DialPort(port.port));
    hostile.back()->Write(c.bytes, platform::Clock::now() + 1s);
  }
  // Served while they are open.
  EXPECT_EQ(PyClient(port.port, "", {"GOOD"}).acks(),
            std::vector<std::string>{"GOOD"});
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto start = platform::Clock::now();
    std::string back = ReadAll(*hostile[i], 4000ms);
    // Closed (at the latest at the handshake deadline), nothing plain sent.
    EXPECT_LT(platform::Clock::now() - start, 3500ms);
    EXPECT_EQ(back.find("MSA"), std::string::npos);
  }
  EXPECT_EQ(port.Spooled().size(), 1u);
  EXPECT_EQ(log_.With("TLS handshake with").size(), std::size(cases));
}

// s_client renegotiates at a line "R" (TLS 1.2): the gateway closes the
// connection, and the message sent after it is never stored.
TEST_F(TlsTest, ClientRenegotiationIsRefused) {
  SetTls(TlsEntry(data_.dir.path(), "server"));
  RunningPort port(data_, pool_, Opts());
  fs::path msg = data_.dir.path() / "msg.hl7";
  WriteFile(msg, Frame(SampleMsg("BEFORE", "\r")));
  fs::path after = data_.dir.path() / "after.hl7";
  WriteFile(after, Frame(SampleMsg("AFTER", "\r")));
  auto [out, status] =
      RunCommand("(cat " + msg.string() +
                 "; sleep 0.5; echo R; sleep 0.5; cat " + after.string() +
                 "; sleep 1) | timeout 10 openssl s_client -tls1_2 "
                 "-no_ign_eof -CAfile " +
                 Ca("ca.pem") +
                 " -connect 127.0.0.1:" + std::to_string(port.port) + " 2>&1");
  EXPECT_EQ(AckControlId(out), "BEFORE") << out;
  EXPECT_EQ(out.find("MSA|AA|AFTER"), std::string::npos) << out;
  EXPECT_TRUE(log_.WaitFor("client renegotiation refused")) << log_.All();
  auto spooled = port.Spooled();
  ASSERT_GE(spooled.size(), 1u);
  EXPECT_EQ(spooled.size(), 1u);
}

// A handshake in progress is a connection of the pool, and handshakes under
// way have a cap of their own: one more is closed at once, and clients are
// served again once the others end.
TEST_F(TlsTest, HandshakesBeyondTheirCapAreClosedAtOnce) {
  SetTls(TlsEntry(data_.dir.path(), "server"));
  HandshakeSlots slots;
  IntakeOptions opts = Opts();
  opts.handshakes = &slots;
  opts.tlsMaxHandshakes = 2;
  opts.tlsHandshakeTimeout = 30s;
  RunningPort port(data_, pool_, opts);
  std::vector<std::unique_ptr<platform::Conn>> silent;  // never say hello
  for (int i = 0; i < 2; ++i) silent.push_back(DialPort(port.port));
  for (int i = 0; i < 300 && slots.inFlight() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(slots.inFlight(), 2u);
  EXPECT_EQ(pool_.Snapshot().size(), 2u);

  // Closed long before the others' handshake deadline.
  auto third = DialPort(port.port);
  auto start = platform::Clock::now();
  EXPECT_EQ(ReadAll(*third, 20000ms), "");
  EXPECT_LT(platform::Clock::now() - start, 15s);
  EXPECT_TRUE(log_.WaitFor("2 TLS handshakes are under way")) << log_.All();

  silent.clear();  // they give up
  for (int i = 0; i < 500 && slots.inFlight() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(PyClient(port.port, "", {"AFTER"}).acks(),
            std::vector<std::string>{"AFTER"});
  EXPECT_EQ(slots.inFlight(), 0u);
}

// Half-open handshakes on a TLS port take nothing of the frame budget: a
// plain port sharing it still stores a message larger than what they would
// have held.
TEST_F(TlsTest, HalfOpenHandshakesLeaveTheFrameBudgetToMessages) {
  SetTls(TlsEntry(data_.dir.path(), "server"), "6000");
  FrameBudget budget;
  IntakeOptions opts = Opts();
  opts.read.budget = &budget;
  opts.read.frameBudgetBytes = 256 * 1024;  // four handshakes' worth
  HandshakeSlots slots;
  opts.handshakes = &slots;
  opts.tlsHandshakeTimeout = 10s;
  RunningPort plain(data_, pool_, opts);
  auto tlsPort = NewPortListener(data_.dir.path() / "port6000", data_.settings,
                                 pool_, opts, RunningPort::SmallJournal());
  auto [tlsNumber, err] = tlsPort->Open();
  ASSERT_FALSE(err) << err.text();
  std::thread tlsListening([&] { tlsPort->Listen(); });
  std::vector<std::unique_ptr<platform::Conn>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(DialPort(tlsNumber));
  // Each is a connection of the pool from its start, handshaking.
  for (int i = 0; i < 300 && pool_.Snapshot().size() < 8; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(pool_.Snapshot().size(), 8u);
  std::this_thread::sleep_for(200ms);

  auto sender = DialPort(plain.port);
  const std::string big =
      SampleMsg("BIG", "\r") + "\rNTE|1||" + std::string(150 * 1024, 'x');
  ASSERT_FALSE(sender->Write(Frame(big), platform::Clock::now() + 5s));
  auto replies = ReadReplies(*sender, 1, 10000ms);
  ASSERT_EQ(replies.size(), 1u) << log_.All();
  EXPECT_EQ(AckControlId(replies[0]), "BIG");
  EXPECT_EQ(plain.Spooled().size(), 1u);
  silent.clear();
  tlsPort->Stop();
  tlsListening.join();
}

// The gateway ends a TLS connection with close_notify: the client sees a
// complete stream, not one cut off.
TEST_F(TlsTest, GatewayClosesWithCloseNotify) {
  SetTls(TlsEntry(data_.dir.path(), "server"));
  RunningPort port(data_, pool_, Opts());
  for (const char* maxTls : {"", "--max-tls 1.2"}) {
    SCOPED_TRACE(maxTls);
    ClientRun run = PyClient(port.port, "", {"C1"},
                             std::string("--junk-then-close ") + maxTls);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.has("CLOSED CLEAN")) << run.out;
    EXPECT_EQ(run.acks(), std::vector<std::string>{"C1"});
  }
}

TEST_F(TlsTest, TlsClientOnPlainPortIsDropped) {
  RunningPort port(data_, pool_, Opts());
  ClientRun run = PyClient(port.port, "", {"X"});
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_TRUE(log_.WaitFor("Droping socket"));
  EXPECT_TRUE(port.Spooled().empty());
  EXPECT_FALSE(log_.Has("TLS socket"));
}

}  // namespace
}  // namespace intake
