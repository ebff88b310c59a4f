// Upload benchmark against the reference document server on loopback.
//
// 1. Drain: a spool of N messages of about 1 KB is submitted by one upload
//    pass, with one session (the default) and with 16 (uploadSessions);
//    reports messages per second. The CPU is the limit here.
// 2. Slow link: the server holds every reply back 20 ms. The same drain with
//    1 and 16 sessions, each beside the limit of one round trip per request
//    measured against the same server in the same run: a message costs
//    three requests (empty document, one chunk, save), so k sessions can at
//    best deliver k x (requests per second) / 3 messages per second. Target:
//    16 sessions at least 200 messages/s.
// 3. Latency: the intake and the uploader (default 10 s period) run in this
//    process; 8 MLLP clients send N messages; reports the time from each
//    message's acknowledgement to its arrival on the server (p50, p99, max).
//
//   upload_drain_bench [messages (10000)] [period ms (10000)]
//
// Exits 1 when the slow-link target is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/pool.h"
#include "intake/port_listener.h"
#include "kv6api/session.h"
#include "refserver/refserver.h"
#include "runtime/logwriter/log.h"
#include "upload/uploader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Drops the process log: the benchmark reports its own figures.
struct NullSink : logwriter::Sink {
  void WriteLine(std::string_view) override {}
};

// An HL7 message of about 1 KB whose control ID is n.
std::string Message(int n) {
  std::string msg = "MSH|^~\\&|LAB|NORTH|KV|GW|20260101120000||ORU^R01|" +
                    std::to_string(n) + "|P|2.5\nPID|1||" + std::to_string(n) +
                    "||DOE^JANE\n";
  while (msg.size() < 1000) {
    msg += "OBX|1|TX|NOTE||" + std::string(80, 'a' + n % 26) + "\n";
  }
  return msg;
}

int ControlId(const std::string& msg) {
  size_t at = msg.find("|ORU^R01|");
  return at == std::string::npos ? -1 : std::atoi(msg.c_str() + at + 9);
}

struct Env {
  fs::path dir;
  std::unique_ptr<refserver::Server> server;
  std::unique_ptr<settings::Settings> settings;
  std::atomic<int> stored{0};
  std::mutex mu;
  std::map<int, Clock::time_point> arrived;  // by control ID

  // delay: held back from every reply. sessions: uploadSessions, 0 for
  // none in the settings.
  explicit Env(const std::string& name, milliseconds delay = milliseconds(0),
               int sessions = 0) {
    dir = fs::temp_directory_path() /
          ("upload_bench_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    refserver::Config c;
    c.accounts.push_back({"gateway", "First-pass-1", {}, "", false});
    c.domains = {{"D-North", "North Clinic"}};
    c.recordInMemory = false;
    c.replyDelay = delay;
    c.onStored = [this](const refserver::StoredMessage& m) {
      auto now = Clock::now();
      std::lock_guard lock(mu);
      arrived.emplace(ControlId(m.bytes), now);
      ++stored;
    };
    server = std::make_unique<refserver::Server>(c);
    int port = server->Start(0).first;
    std::ofstream(dir / "conninfo.json")
        << "{\"user\": \"gateway\", \"pwd\": \"First-pass-1\", \"domain\": "
           "\"north\", \"host\": \"127.0.0.1\", \"port\": \""
        << port
        << "\", \"prefix\": \"\", \"useTls\": false, \"2faKey\": \"\", "
           "\"pwdSuffix\": \"!#%123ABCxyz\""
        << (sessions > 0 ? ", \"uploadSessions\": " + std::to_string(sessions)
                         : "")
        << "}";
    settings =
        std::make_unique<settings::Settings>(settings::SettingsOptions{dir});
  }
  ~Env() {
    server->Stop();
    fs::remove_all(dir);
  }
};

// Spools messages in batches of 1000, drains them in one pass; messages/s.
double Drain(int messages, milliseconds delay, int sessions) {
  Env env("drain", delay, sessions);
  for (int n = 0; n < messages; ++n) {
    char batch[32], msg[32];
    snprintf(batch, sizeof batch, "batch%09d", n / 1000 + 1);
    snprintf(msg, sizeof msg, "msg%09d", n % 1000 + 1);
    fs::path p = env.dir / "port5932" / "files" / batch;
    fs::create_directories(p);
    std::ofstream(p / msg, std::ios::binary) << Message(n);
  }
  upload::UploaderOptions opts;
  opts.period = std::chrono::hours(1);  // the pass below is the only one
  auto up = upload::NewUploader(env.dir, *env.settings, opts);
  auto start = Clock::now();
  up->RunPass();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double rate = env.stored / secs;
  std::printf(
      "drain, %2d ms per request, %2d session%s: %5d messages in %6.2f s = "
      "%6.0f messages/s\n",
      static_cast<int>(delay.count()), std::max(sessions, 1),
      sessions > 1 ? "s" : " ", env.stored.load(), secs, rate);
  if (env.stored != messages) {
    std::printf("  only %d of %d messages arrived\n", env.stored.load(),
                messages);
    std::exit(1);
  }
  return rate;
}

// Requests per second of one client sending a trivial request (the first
// sign-in step) again and again to a server with this reply delay.
double RoundTrips(milliseconds delay) {
  Env env("roundtrip", delay);
  auto sess = kv6api::NewSession(false, "127.0.0.1",
                                 std::to_string(env.server->Port()), "");
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  ezjson::SetString(pl, "SS_GetCurrentAuthStepDoc",
                    {"params", "requestedDocumentID"});
  sess->Call(pl);  // connects
  const int kRequests = delay.count() > 0 ? 100 : 2000;
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (auto err = sess->Call(pl).second) {
      std::printf("round trip failed: %s\n", err.text().c_str());
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return kRequests / secs;
}

// The drains over a link with delay per request, each beside the limit of
// one round trip per request. True when 16 sessions reach minRate.
bool SlowLink(milliseconds delay, int messagesOne, int messagesMany,
              double minRate) {
  double rps = RoundTrips(delay);
  std::printf("round trip, %2d ms per request: %.1f requests/s\n",
              static_cast<int>(delay.count()), rps);
  bool met = true;
  for (int sessions : {1, 16}) {
    double rate = Drain(sessions == 1 ? messagesOne : messagesMany, delay,
                        sessions == 1 ? 0 : sessions);
    double limit = sessions * rps / 3;
    std::printf(
        "  = %.2f x the limit of one round trip per request (%.0f "
        "messages/s)",
        rate / limit, limit);
    if (sessions > 1 && minRate > 0) {
      bool ok = rate >= minRate;
      met = met && ok;
      std::printf("; target >= %.0f messages/s: %s", minRate,
                  ok ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  return met;
}

// Sends messages [first, last) on one connection; records each ack time.
void Send(int port, int first, int last, int step,
          std::vector<Clock::time_point>& acked) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::string reply;
  char buf[4096];
  for (int n = first; n < last; n += step) {
    std::string frame = "\x0b" + Message(n) + "\x1c\r";
    for (size_t done = 0; done < frame.size();) {
      ssize_t w = write(fd, frame.data() + done, frame.size() - done);
      if (w <= 0) std::exit(1);
      done += static_cast<size_t>(w);
    }
    reply.clear();
    while (reply.find("\x1c\r") == std::string::npos) {
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        std::fprintf(stderr, "connection ended before ack of %d\n", n);
        std::exit(1);
      }
      reply.append(buf, static_cast<size_t>(r));
    }
    acked[n] = Clock::now();
  }
  close(fd);
}

void Latency(int messages, milliseconds period) {
  Env env("latency");
  intake::Pool pool;
  intake::IntakeOptions intake;
  intake.port = 0;
  auto listener = intake::NewPortListener(env.dir / "port5932", *env.settings,
                                          pool, intake);
  int port = listener->Open().first;
  std::thread listen([&] { listener->Listen(); });
  upload::UploaderOptions opts;
  opts.period = period;
  auto up = upload::NewUploader(env.dir, *env.settings, opts);

  const int kClients = 8;
  std::vector<Clock::time_point> acked(messages);
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] { Send(port, c, messages, kClients, acked); });
  }
  for (auto& t : clients) t.join();
  double sendSecs = std::chrono::duration<double>(Clock::now() - start).count();
  while (env.stored < messages) std::this_thread::sleep_for(milliseconds(20));
  double allSecs = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> lat;
  {
    std::lock_guard lock(env.mu);
    for (auto& [id, at] : env.arrived) {
      lat.push_back(std::chrono::duration<double>(at - acked[id]).count());
    }
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat[static_cast<size_t>(p * (lat.size() - 1))];
  };
  std::printf(
      "latency: %d messages acknowledged in %.2f s (%.0f/s), all on the server "
      "after %.2f s; ack to arrival p50 %.2f s, p99 %.2f s, max %.2f s "
      "(period %.1f s)\n",
      messages, sendSecs, messages / sendSecs, allSecs, pct(0.5), pct(0.99),
      lat.back(), period.count() / 1000.0);
  up.reset();
  listener->Stop();
  listen.join();
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  milliseconds period(argc > 2 ? std::atoi(argv[2]) : 10000);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  logwriter::SetOutput(std::make_shared<NullSink>());
  std::cout.setstate(std::ios::failbit);  // the uploader's console traces
  Drain(messages, milliseconds(0), 0);
  Drain(messages, milliseconds(0), 16);
  bool met = SlowLink(milliseconds(20), 300, 3000, 200);
  Latency(messages, period);
  return met ? 0 : 1;
}
