// The port listener and the connection task of every client.
#include "intake/port_listener.h"

#include <algorithm>
#include <thread>

#include "intake/reply.h"
#include "intake/trace_lines.h"
#include "platform/port_use.h"
#include "platform/utf8_path.h"
#include "runtime/key/key.h"
#include "runtime/logwriter/log.h"
#include "runtime/metrics/health.h"
#include "runtime/metrics/metrics.h"
#include "spool/spool_layout.h"
#include "support/tags/tags.h"

namespace intake {
namespace {
// How long the close_notify of a TLS connection may wait for room to be
// sent; a peer that reads nothing holds the connection's task no longer.
constexpr std::chrono::seconds kCloseNotifyDeadline{1};

// A wait for a log line or an event: whole seconds where it has them.
std::string FormatSeconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}
}  // namespace

PortListener::PortListener(std::unique_ptr<SpoolWriter> writer,
                           settings::Settings& settings, Pool& pool,
                           IntakeOptions opts)
    : writer_(std::move(writer)),
      settings_(settings),
      pool_(pool),
      opts_(std::move(opts)),
      senders_(opts_.env, opts_.onError) {
  opts_.read.cancel = &stopping_;
  health::SetPort(PortFromName(), health::PortState::kNotStarted);
}

std::unique_ptr<SpoolWriter> NewSpoolWriter(std::filesystem::path path,
                                            settings::Settings& settings,
                                            SpoolWriterOptions opts) {
  opts.journal = settings.Current()->intakeJournal.value_or(true);
  return std::make_unique<SpoolWriter>(std::move(path), std::move(opts));
}

std::unique_ptr<PortListener> NewPortListener(std::filesystem::path path,
                                              settings::Settings& settings,
                                              Pool& pool, IntakeOptions opts,
                                              SpoolWriterOptions spool) {
  spool.env = opts.env;
  return std::make_unique<PortListener>(
      NewSpoolWriter(std::move(path), settings, std::move(spool)), settings,
      pool, std::move(opts));
}

int PortListener::PortFromName() const {
  auto last = portDir().filename();
  if (last.empty()) last = portDir().parent_path().filename();
  return spool::PortOfDirName(platform::Utf8OfPath(last)).value_or(0);
}

HandshakeSlots& HandshakeSlots::Process() {
  static HandshakeSlots* slots = new HandshakeSlots;  // never destroyed
  return *slots;
}

bool HandshakeSlots::TryTake(size_t most) {
  size_t n = n_.load();
  do {
    if (n >= most) return false;
  } while (!n_.compare_exchange_weak(n, n + 1));
  return true;
}

std::pair<int, errs::Error> PortListener::Open() {
  std::string_view shutTag;
  auto opened = open(shutTag, true);
  shutBySettings_ = !shutTag.empty();
  return opened;
}

std::pair<int, errs::Error> PortListener::Bind() {
  std::string_view shutTag;
  auto opened = open(shutTag, false);
  shutBySettings_ = !shutTag.empty();
  return opened;
}

std::pair<int, errs::Error> PortListener::open(std::string_view& shutTag,
                                               bool listen) {
  std::lock_guard lock(listenMu_);
  if (listenerClosed_) return {0, errs::Error("listener closed")};
  if (listener_) return {listener_->Port(), {}};
  int64_t port = opts_.port.value_or(PortFromName());
  if (!opts_.port && port == 0) {
    return {0, errs::Error("no port in the name of " +
                           platform::Utf8OfPath(portDir()))};
  }
  const int64_t named = PortFromName() ? PortFromName() : port;
  // Kept over a second Open (the service's, then Listen's), so a refusal
  // is logged and reported once.
  if (!tls_) {
    tls_ = std::make_unique<PortTls>(named, settings_.FilePath().parent_path(),
                                     opts_.onError, opts_.env);
  }
  // The port's TLS is checked before the port opens: a TLS port whose
  // certificate cannot serve stays shut rather than taking clients it
  // cannot talk to; so does a port whose listen address cannot be read,
  // rather than listen on every address.
  shutTag = {};
  std::shared_ptr<const settings::Config> config = settings_.Current();
  if (auto [ctx, err] = tls_->ForNext(*config); err) {
    shutTag = tags::kTlsPortError;
    return {0, errs::Error("TLS port " + std::to_string(named) +
                           " not started: " + err.text())};
  }
  auto [address, addressErr] = ListenAddress(*config);
  if (addressErr) {
    shutTag = tags::kListenAddressUnusable;
    return {0, errs::Error("Port " + std::to_string(named) +
                           " not opened: " + addressErr.text())};
  }
  return bind(port, address, listen);
}

std::pair<int, errs::Error> PortListener::bind(int64_t port,
                                               const std::string& address,
                                               bool listen) {
  // A gateway restarted at once finds the port still held while the old
  // process ends: it tries again for a while before giving up. An address
  // not yet this machine's (at system start) is waited for a while too.
  const auto start = platform::Clock::now();
  const auto giveUp = start + opts_.bindWait;
  std::optional<platform::Clock::time_point> lastLog;
  bool reported = false;
  bool waitingForAddress = false;
  for (;;) {
    auto [l, err] = opts_.openListener
                        ? opts_.openListener(port, address, listen)
                        : platform::Listener::Open(port, address, listen);
    if (!err) {
      listener_ = std::move(l);
      return {listener_->Port(), {}};
    }
    if (port == 0 || listenerClosed_) return {0, err};
    const auto now = platform::Clock::now();
    if (platform::IsAddressNotAvailable(err)) {
      if (now >= start + opts_.addressWait) return {0, err};
      if (!waitingForAddress) {
        logwriter::Log(tags::kListenAddressWait, "Port", port, "waits up to",
                       FormatSeconds(opts_.addressWait),
                       "for its address to come up:", err);
        waitingForAddress = true;
      }
    } else if (!platform::IsAddressInUse(err)) {
      return {0, err};
    } else if (now >= giveUp) {
      if (!opts_.bindUntilStopped) return {0, err};
      if (!lastLog || now - *lastLog >= opts_.bindLogEvery) {
        logwriter::Log(tags::kPortStillInUse, "Port", port,
                       "still in use, trying again:", err);
        lastLog = now;
      }
      if (!reported) reportPortHeld(port, err);
      reported = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Once per open: a port that stays taken past the bind wait may be held by
// another program, by lingering connections of the previous run (which end
// by themselves), or by the system (a reserved range: no wait frees it);
// the event says which.
void PortListener::reportPortHeld(int64_t port, const errs::Error& err) {
  auto [use, useErr] = platform::FindPortUse(static_cast<int>(port));
  const std::string who = useErr ? "who holds it is unknown: " + useErr.text()
                                 : platform::DescribePortUse(use);
  const std::string text = "Port " + std::to_string(port) +
                           " cannot be opened after " +
                           FormatSeconds(opts_.bindWait) + ": " + err.text() +
                           "; " + who + "; trying again";
  logwriter::Log(tags::kPortStillInUse, text);
  if (opts_.onError) opts_.onError(text);
}

bool PortListener::boolSetting(const std::optional<bool>& value,
                               std::string_view key) {
  if (value) return *value;
  settings_.Update([&](const ezjson::Map& current) {
    ezjson::SetInterface(current, false, {key});
  });
  return false;
}

PortState PortListener::State() {
  PortState out;
  out.port = static_cast<int>(opts_.port.value_or(PortFromName()));
  if (paused_) {
    out.state = "paused";
    out.reason = "kv_hl7socket pause: no new connection until continue";
    return out;
  }
  {
    // Open holds the lock while it tries a port in use again: the port is
    // not started meanwhile, and the caller never waits for it.
    std::unique_lock lock(listenMu_, std::try_to_lock);
    if (!lock.owns_lock() || (!listener_ && notStarted_.empty())) {
      out.state = "opening";
      out.reason = "the port is being opened";
      return out;
    }
    if (!listener_) {
      out.state = "not started";
      out.reason = notStarted_;
      return out;
    }
  }
  out.reason = writer_->Refusing();
  out.state = out.reason.empty() ? "listening" : "refusing";
  return out;
}

errs::Error PortListener::startListening() {
  std::lock_guard lock(listenMu_);
  if (!listener_) return errs::Error("listener closed");
  return listener_->Listen();
}

std::pair<int, errs::Error> PortListener::openOnceAllowed() {
  std::string_view shutTag;
  // Bound only: until its journal is in place, a client is refused rather
  // than kept waiting for its acknowledgement.
  auto [port, err] = open(shutTag, false);
  // Only once the port is this gateway's, or its settings alone keep it
  // shut (a second gateway on the directory never gets here): the journal's
  // records are in the spool before a number is given; a replay that fails
  // (logged) is tried again with each message, which is refused until it
  // succeeds. A port that stays shut replays too, so its messages are
  // uploaded.
  if (!err || !shutTag.empty()) writer_->Open();
  // Settings that keep the port shut are looked at again until they let it
  // open: no restart is needed once they are put right.
  std::string shutBy;
  while (err && !shutTag.empty() && !listenerClosed_) {
    if (err.text() != shutBy) {
      shutBy = err.text();
      logwriter::Log(shutTag, err,
                     shutTag == tags::kTlsPortError
                         ? "- put a usable certificate and key where its "
                           "mllpTls entry names them (README, Secure "
                           "intake): the port starts within seconds, "
                           "without a restart"
                         : "- set listenAddress to one address as a string, "
                           "or remove it: the port opens within seconds, "
                           "without a restart");
      if (opts_.onError) opts_.onError(err.text());
      {
        std::lock_guard lock(listenMu_);
        notStarted_ = err.text();
      }
      health::SetPort(PortFromName(), health::PortState::kRefusing,
                      shutTag == tags::kTlsPortError
                          ? "TLS certificate not loaded"
                          : "listenAddress is no address");
      markOpened();  // shut until its settings let it open
    }
    if (!waitForLook()) break;
    std::tie(port, err) = open(shutTag, false);
  }
  if (!err) err = startListening();
  if (err) {
    std::lock_guard lock(listenMu_);
    notStarted_ = err.text();
  }
  if (!err && !shutBy.empty()) {
    logwriter::Log(tags::kListening, "listening on port", port,
                   "(the settings that kept it shut let it open now)");
  }
  return {port, err};
}

void PortListener::markOpened() {
  {
    std::lock_guard lock(checkMu_);
    opened_ = true;
  }
  listenerClosing_.notify_all();
}

void PortListener::WaitUntilOpened() {
  std::unique_lock lock(checkMu_);
  listenerClosing_.wait(lock, [this] { return opened_ || listenerClosed_; });
}

void PortListener::Listen() {
  auto [port, err] = openOnceAllowed();
  markOpened();
  if (listenerClosed_) return;
  if (err) errs::Fatal(tags::Tagged(tags::kPortNotOpened, err.text()));
  listenPort_ = port;
  // Who may send now is what a later reload is compared with.
  senders_.Review(*settings_.Current(), port);
  boolSetting(settings_.Current()->skipAck, "skipAck");
  if (!listenerClosed_) {
    health::SetPort(PortFromName(), health::PortState::kAccepting);
  }
  // A pause that came while the port was being opened shuts it now.
  if (paused_) SetPaused(true);
  // Accept fails while descriptors run out, and keeps failing as long as
  // clients wait: the listener pauses between tries and logs the failures
  // at most once per period, with their count.
  auto wait = opts_.acceptRetryFirst;
  int64_t failures = 0;
  // Written with a colon after it, unlike other tags.
  const std::string acceptTag = std::string(tags::kAcceptFailed) + ":";
  auto lastLog = platform::Clock::now() - opts_.acceptLogEvery;
  std::thread checks([this, p = port] { watchSettings(p); });
  while (!listenerClosed_) {
    auto [accepted, err] = listener_->Accept();
    if (listenerClosed_) break;
    if (portShut_) {
      if (!waitWhilePaused(port)) break;
      continue;
    }
    if (err) {
      ++failures;
      auto now = platform::Clock::now();
      if (now - lastLog >= opts_.acceptLogEvery) {
        logwriter::Log(acceptTag, "port:", port, err, "failures:", failures);
        failures = 0;
        lastLog = now;
      }
      pauseAccepting(wait);
      wait = std::min(wait * 2, opts_.acceptRetryMax);
      continue;
    }
    wait = opts_.acceptRetryFirst;
    reapConnections(false);
    std::string peer;
    bool proxied = false;
    std::shared_ptr<platform::TlsContext> tls;
    if (!admit(*accepted, port, peer, proxied, tls)) continue;
    if (auto err = startConnection(std::move(accepted), std::move(tls),
                                   std::move(peer), proxied)) {
      // The client has been dropped.
      logwriter::Log(acceptTag, "port:", port, err);
    }
  }
  checks.join();
}

void PortListener::SetPaused(bool paused) {
  {
    std::lock_guard lock(checkMu_);
    paused_ = paused;
  }
  listenerClosing_.notify_all();
  if (!paused) return;
  // Wakes the accept; the port stays shut until unpaused.
  std::lock_guard lock(listenMu_);
  if (listener_ && !portShut_) {
    portShut_ = true;
    listener_->Close();
  }
}

bool PortListener::waitWhilePaused(int port) {
  {
    std::lock_guard lock(listenMu_);
    listener_.reset();  // the port refuses connections
  }
  health::SetPort(PortFromName(), health::PortState::kNotStarted, "paused");
  logwriter::Log(tags::kPortPaused, "Port", port,
                 "paused: no new connection until continue");
  std::unique_lock lock(checkMu_);
  listenerClosing_.wait(lock, [this] { return !paused_ || listenerClosed_; });
  lock.unlock();
  for (;;) {
    {
      std::lock_guard lock(listenMu_);
      if (listenerClosed_) return false;
      auto [address, err] = ListenAddress(*settings_.Current());
      if (!err) {
        auto [l, openErr] = platform::Listener::Open(port, address);
        if (!openErr) {
          listener_ = std::move(l);
          portShut_ = false;
          break;
        }
        err = openErr;
      }
      logwriter::Log(tags::kPortPaused, "Port", port,
                     "not opened again, trying again:", err);
    }
    pauseAccepting(std::chrono::seconds(1));
  }
  health::SetPort(PortFromName(), health::PortState::kAccepting);
  logwriter::Log(tags::kPortPaused, "Port", port, "accepting again");
  return true;
}

bool PortListener::waitForLook() {
  std::unique_lock lock(checkMu_);
  return !listenerClosing_.wait_for(lock, opts_.lookEvery,
                                    [this] { return listenerClosed_.load(); });
}

void PortListener::watchSettings(int port) {
  while (waitForLook()) {
    // Errors were logged by PortTls and SenderGate; clients meet them at
    // their accept.
    std::shared_ptr<const settings::Config> config = settings_.Current();
    tls_->ForNext(*config);
    senders_.Review(*config, port);
  }
}

void PortListener::pauseAccepting(std::chrono::milliseconds wait) {
  auto until = platform::Clock::now() + wait;
  while (!listenerClosed_ && platform::Clock::now() < until) {
    std::this_thread::sleep_for(std::min<platform::Clock::duration>(
        until - platform::Clock::now(), std::chrono::milliseconds(20)));
  }
}

bool PortListener::admit(platform::Conn& conn, int port, std::string& peer,
                         bool& proxied,
                         std::shared_ptr<platform::TlsContext>& tls) {
  std::shared_ptr<const settings::Config> config = settings_.Current();
  peer = conn.PeerAddress();
  // The settings name the port as its directory does (as mllpTls).
  const int named = PortFromName();
  auto [balancers, proxyErr] = BalancersOf(*config, named ? named : port);
  proxied = balancers || proxyErr;
  if (proxied) {
    // The sender is known once the header is read, on the connection's
    // own task: allowedSenders is applied there.
    if (!admitBalancer(balancers, proxyErr, peer, port)) return false;
  } else if (!senders_.Admit(*config, peer, port)) {
    return false;
  }
  auto [ctx, err] = tls_->ForNext(*config);
  if (err) {
    logwriter::Log(tags::kTlsPortError, "TLS port", port,
                   "has no certificate, closing", peer + ":", err);
    return false;
  }
  tls = std::move(ctx);
  return true;
}

bool PortListener::admitBalancer(const std::optional<SenderList>& balancers,
                                 const errs::Error& err,
                                 const std::string& peer, int port) {
  if (err) {
    if (senders_.logDue(kProxyProtocolKey)) {
      logwriter::Log(tags::kProxyRefused, kProxyProtocolKey,
                     "not usable, refusing every connection:", err);
    }
    return false;
  }
  if (!balancers->empty() && balancers->Allows(peer)) return true;
  if (senders_.logDue("balancer " + peer)) {
    logwriter::Log(tags::kProxyRefused, "Connection from", peer,
                   "not from a balancer listed in", kProxyProtocolKey,
                   "closed; port:", port);
  }
  return false;
}

bool PortListener::unwrapProxy(platform::Conn& conn,
                               const std::string& balancer, std::string& peer) {
  auto [header, err] =
      ReadProxyHeader(conn, platform::Clock::now() + opts_.proxyHeaderTimeout);
  if (err) {
    if (senders_.logDue("header " + balancer)) {
      logwriter::Log(tags::kProxyRefused, "Connection from balancer", balancer,
                     "closed:", err, "port:", PortFromName());
    }
    return false;
  }
  // The balancer's own connection (a health check) names no sender, so
  // there is nobody to take messages from.
  if (header.local) return false;
  peer = header.source;
  return senders_.Admit(*settings_.Current(), peer, PortFromName());
}

// Starts the connection's task. When no task can be started, the socket is
// closed and nothing of the connection remains.
errs::Error PortListener::startConnection(
    std::unique_ptr<platform::Conn> accepted,
    std::shared_ptr<platform::TlsContext> tls, std::string peer, bool proxied) {
  std::lock_guard lock(connMu_);
  if (stopping_) return {};  // Stop has already taken the list.
  uint64_t id = nextConn_++;
  platform::Conn* conn = accepted.get();
  // Shared so the task fits a std::function; the task holds the only
  // reference, and a task that is never started closes the socket as it is
  // destroyed.
  std::function<void()> task =
      [this, id, sc = std::shared_ptr<platform::Conn>(std::move(accepted)),
       tls = std::move(tls), peer = std::move(peer), proxied] {
        serveConnection(*sc, tls, proxied ? std::string() : peer,
                        proxied ? peer : std::string());
        std::lock_guard lock(connMu_);
        // Stop may have taken the entry already, to join this task.
        if (auto it = conns_.find(id); it != conns_.end())
          it->second.done = true;
      };
  auto [thread, err] =
      opts_.startThread
          ? opts_.startThread(std::move(task))
          : platform::Thread::Start(std::move(task), platform::kSmallStack);
  if (err) return err;
  conns_[id] = Connection{std::move(thread), conn};
  return {};
}

size_t PortListener::Connections() {
  std::lock_guard lock(connMu_);
  return conns_.size();
}

// Joins the tasks of closed connections (all of them when all is set, after
// their sockets were shut down).
void PortListener::reapConnections(bool all) {
  std::vector<platform::Thread> finished;
  {
    std::lock_guard lock(connMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      // A finished task may already have freed its connection.
      if (all && !it->second.done) it->second.conn->Shutdown();
      if (all || it->second.done) {
        finished.push_back(std::move(it->second.task));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

std::unique_ptr<platform::TlsStream> PortListener::handshake(
    platform::Conn& socket, platform::TlsContext& tls, const ConnHandle& conn,
    const std::string& peer) {
  // Half-open handshakes by the hundred must not take the memory messages
  // need: they have a cap of their own, apart from the frame budget.
  HandshakeSlots& slots =
      opts_.handshakes ? *opts_.handshakes : HandshakeSlots::Process();
  std::unique_ptr<platform::TlsStream> stream;
  errs::Error err;
  if (!slots.TryTake(opts_.tlsMaxHandshakes)) {
    err = errs::Error(std::to_string(opts_.tlsMaxHandshakes) +
                      " TLS handshakes are under way, the most at once");
  } else {
    std::tie(stream, err) =
        tls.Accept(socket, platform::Clock::now() + opts_.tlsHandshakeTimeout);
    slots.Give();
  }
  if (err) {
    logwriter::Log(tags::kTlsHandshakeFailed, "TLS handshake with", peer,
                   "failed, socket id", conn.id + ":", err);
    return nullptr;
  }
  const std::string& subject = stream->PeerSubject();
  logwriter::Log(tags::kTlsAccepted, "TLS socket", conn.id, "from", peer,
                 stream->Protocol(),
                 "subject:", subject.empty() ? "none" : subject);
  return stream;
}

// What the steps of one connection share, from its first line to its
// closing line (logged when it goes, with why it ended).
struct PortListener::Session {
  Session(metrics::PortCounters& counts, std::string from, std::string context)
      : counts(counts), from(std::move(from)), context(std::move(context)) {
    counts.connectionsOpen.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() {
    counts.connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
    logwriter::Log(tags::kSocketClosed, "Closing socket", conn.id,
                   context + (why.empty() ? "" : ", " + why));
  }
  // Logs how many messages came since the last such line, if any.
  void logReceived(std::string_view tag) {
    if (received > 0) {
      logwriter::Log(tag, "Received", received, "messages from socket id",
                     conn.id);
    }
    received = 0;
  }

  ConnHandle conn{key::New(6), {}};
  metrics::PortCounters& counts;
  // The sender as every line of this connection names it; behind a
  // balancer the header's address (the socket's port is the balancer's).
  const std::string from;
  const std::string context;
  platform::Stream* stream = nullptr;
  platform::TlsStream* secured = nullptr;  // null: plain TCP
  std::string why;                         // why the connection ends
  int64_t received = 0;
};

void PortListener::serveConnection(platform::Conn& socket,
                                   std::shared_ptr<platform::TlsContext> tls,
                                   std::string peer,
                                   const std::string& balancer) {
  // The header comes before anything else, TLS included.
  if (!balancer.empty() && !unwrapProxy(socket, balancer, peer)) return;
  const std::string from =
      balancer.empty() ? PeerText(peer, socket.PeerPort()) : peer;
  Session s(metrics::Port(PortFromName()), from,
            ConnContext(listenPort_, from) +
                (balancer.empty() ? "" : " through balancer " + balancer));
  logwriter::Log(tags::kSocketCreated, "Creating socket", s.conn.id, s.context);
  pool_.Activity(s.conn);
  std::unique_ptr<platform::TlsStream> secured;
  if (tls && !(secured = handshake(socket, *tls, s.conn, peer))) {
    s.why = "the TLS handshake failed";
    return;
  }
  // However the connection ends, a TLS peer is told the stream is complete.
  struct Ending {
    platform::TlsStream* stream;
    ~Ending() {
      if (stream) stream->Close(platform::Clock::now() + kCloseNotifyDeadline);
    }
  } ending{secured.get()};
  s.secured = secured.get();
  s.stream = secured ? static_cast<platform::Stream*>(secured.get()) : &socket;
  MsgReader reader(*s.stream, s.conn, settings_, pool_, opts_.read);
  for (;;) {
    ReadResult read = reader.Read();
    if (read.outcome == ReadOutcome::kDrop) {
      s.counts.Dropped(read.dropCause);
      s.logReceived(tags::kReceivedBeforeDrop);
      s.why = std::string(DropWords(read.dropCause));
      logwriter::Log(tags::kSocketDropped, "Droping socket", s.conn.id,
                     s.context + ": " + s.why);
      return;
    }
    const bool goOn = read.outcome == ReadOutcome::kMessage
                          ? messageStep(s, read)
                          : quietStep(s, read);
    if (!goOn) return;
  }
}

bool PortListener::quietStep(Session& s, const ReadResult& read) {
  if (stopping_) return false;
  if (paused_) {
    s.logReceived(tags::kReceived);
    logwriter::Log(tags::kConnectionEnded, "paused, closing socket", s.conn.id);
    return false;
  }
  s.conn.err = read.readErr;
  const bool debug = settings_.Current()->debugLog.value_or(false);
  logwriter::DebugIf(debug, tags::kDebugIdle, ">Pool.InactivityC", s.conn.id);
  PoolAnswer answer = pool_.Inactivity(s.conn);
  logwriter::DebugIf(debug, tags::kDebugIdle, "<Pool.InactivityC", s.conn.id);
  // A connection its peer ended is closed whatever the pool says, so its
  // descriptor is free at once.
  if (read.outcome == ReadOutcome::kClosed) {
    s.why = platform::IsEof(read.readErr) ? "closed by the sender"
                                          : "the connection failed";
    logwriter::Log(tags::kConnectionEnded, read.readErr, s.conn.id,
                   s.context + ", " + s.why);
    return false;
  }
  if (answer.end) {
    s.why = platform::IsEof(s.conn.err) ? "closed by the sender"
                                        : "pushed out by the connection limit";
    logwriter::Log(tags::kConnectionEnded, answer.message, s.conn.id,
                   s.context + ", " + s.why);
    return false;
  }
  s.logReceived(tags::kReceived);
  return true;
}

bool PortListener::messageStep(Session& s, const ReadResult& read) {
  const auto received = platform::Clock::now();
  s.counts.received.fetch_add(1, std::memory_order_relaxed);
  s.counts.bytes.fetch_add(read.frameBytes, std::memory_order_relaxed);
  std::string storedAs;
  if (auto err = writer_->Submit(read.msg, &storedAs)) {
    refuseMessage(s, err);
    return false;
  }
  if (storeFailed_.exchange(false)) {
    health::SetPort(PortFromName(), health::PortState::kAccepting);
  }
  // Stored: now the acknowledgement, and the framing the message taught.
  const std::string reply = FramedAck(read.msg, read.framing);
  SaveLearnedFraming(settings_, read.framing, read.msg, read.frameBytes, reply);
  std::shared_ptr<const settings::Config> config = settings_.Current();
  bool skipAck = boolSetting(config->skipAck, "skipAck");
  bool logAck = boolSetting(config->logAck, "logAck");
  if (!skipAck) {
    // Part of the acknowledgement may have gone out: the next one would
    // follow it torn on the same stream, so the connection ends here.
    if (auto err = s.stream->Write(
            reply, platform::Clock::now() + opts_.ackWriteDeadline)) {
      logwriter::Log(tags::kAckNotWritten, "ACK not written to socket id",
                     s.conn.id + ":", err,
                     "(the message is spooled), closing the socket;",
                     "stored as", storedAs);
      s.why = "the ACK could not be written";
      return false;
    }
    s.counts.Acknowledged(platform::Clock::now() - received);
    if (logAck)
      logwriter::Log(tags::kAckLogged, "ACK", s.conn.id, Escaped(reply));
  }
  if (opts_.receiptLines) {
    LogReceipt({read.msg, read.frameBytes, listenPort_, s.from,
                s.secured ? s.secured->PeerSubject() : std::string_view(),
                s.secured != nullptr, s.conn.id, storedAs, !skipAck});
  }
  pool_.Message(s.conn);
  ++s.received;
  if (paused_) {  // its message answered, the sender goes elsewhere
    s.logReceived(tags::kReceived);
    logwriter::Log(tags::kConnectionEnded, "paused, closing socket", s.conn.id);
    return false;
  }
  return true;
}

void PortListener::refuseMessage(Session& s, const errs::Error& err) {
  s.counts.refused.fetch_add(1, std::memory_order_relaxed);
  // Until a message is stored again (a disk with room, a journal that
  // replays), balancers send elsewhere.
  health::SetPort(PortFromName(), health::PortState::kRefusing,
                  "messages not stored: " + err.text());
  storeFailed_ = true;
  // Not stored, so no acknowledgement; closing now makes the sender send it
  // again now, rather than after its own time-out.
  s.why = "a message was not stored";
  logwriter::Log(tags::kNotStored, "Reply not Okay", err,
                 "- not stored, no ACK sent: the spool refused it; socket id",
                 s.conn.id, s.context);
  s.logReceived(tags::kReceived);
}

void PortListener::CloseListener() {
  // Raised before the lock, so an Open still waiting for its port gives up
  // at its next try instead of holding the lock until bindWait passes.
  listenerClosed_ = true;
  health::SetPort(PortFromName(), health::PortState::kNotStarted, "closed");
  { std::lock_guard lock(checkMu_); }
  listenerClosing_.notify_all();
  std::lock_guard lock(listenMu_);
  if (listener_) listener_->Close();
}

void PortListener::Stop() {
  stopping_ = true;
  CloseListener();
  reapConnections(true);
}

PortListener::~PortListener() {
  Stop();
  health::RemovePort(PortFromName());
}

}  // namespace intake
