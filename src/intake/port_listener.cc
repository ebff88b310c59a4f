// The port listener and the connection task of every client.
#include "intake/port_listener.h"

#include <algorithm>
#include <thread>

#include "intake/reply.h"
#include "platform/utf8_path.h"
#include "runtime/key/key.h"
#include "runtime/logwriter/log.h"
#include "runtime/metrics/metrics.h"
#include "spool/spool_layout.h"
#include "support/tags/tags.h"

namespace mllp {
namespace {
// How long the close_notify of a TLS connection may wait for room to be
// sent; a peer that reads nothing holds the connection's task no longer.
constexpr std::chrono::seconds kCloseNotifyDeadline{1};
}  // namespace

PortListener::PortListener(std::filesystem::path portDir, Settings& settings,
                           Pool& pool, IntakeOptions opts)
    : writer_(std::move(portDir),
              {opts.env, opts.maxGroup,
               opts.journal.value_or(
                   settings.Current()->intakeJournal.value_or(true)),
               opts.journalOpts}),
      settings_(settings),
      pool_(pool),
      opts_(std::move(opts)),
      senders_(opts_.env) {
  opts_.read.cancel = &stopping_;
}

std::unique_ptr<PortListener> NewPortListener(std::filesystem::path path,
                                              Settings& settings, Pool& pool,
                                              IntakeOptions opts) {
  return std::make_unique<PortListener>(std::move(path), settings, pool,
                                        std::move(opts));
}

int PortListener::PortFromName() const {
  auto last = portDir().filename();
  if (last.empty()) last = portDir().parent_path().filename();
  return spool::PortOfDirName(platform::Utf8OfPath(last)).value_or(0);
}

std::pair<int, errs::Error> PortListener::Open() {
  std::lock_guard lock(listenMu_);
  if (listenerClosed_) return {0, errs::Error("listener closed")};
  if (!listener_) {
    int64_t port = opts_.port.value_or(PortFromName());
    if (!opts_.port && port == 0) {
      return {0, errs::Error("no port in the name of " +
                             platform::Utf8OfPath(portDir()))};
    }
    // The port's TLS is checked before the port opens: a TLS port whose
    // certificate cannot serve stays shut rather than taking clients it
    // cannot talk to.
    const int64_t named = PortFromName();
    // Kept over a second Open (the service's, then Listen's), so a refusal
    // is logged and reported once.
    if (!tls_) {
      tls_ = std::make_unique<PortTls>(named ? named : port,
                                       settings_.FilePath().parent_path(),
                                       opts_.onError, opts_.env);
    }
    std::shared_ptr<const Config> config = settings_.Current();
    if (auto [ctx, err] = tls_->ForNext(*config); err) {
      tlsRefused_ = true;
      return {0,
              errs::Error("TLS port " + std::to_string(named ? named : port) +
                          " not started: " + err.text())};
    }
    const std::string address = ListenAddress(*config);
    // A gateway restarted at once finds the port still held while the old
    // process ends: it tries again for a while before giving up.
    auto giveUp = platform::Clock::now() + opts_.bindWait;
    std::optional<platform::Clock::time_point> lastLog;
    for (;;) {
      auto [l, err] = platform::Listener::Open(port, address);
      if (!err) {
        listener_ = std::move(l);
        break;
      }
      if (!platform::IsAddressInUse(err) || port == 0 || listenerClosed_) {
        return {0, err};
      }
      const auto now = platform::Clock::now();
      if (now >= giveUp) {
        if (!opts_.bindUntilStopped) return {0, err};
        if (!lastLog || now - *lastLog >= opts_.bindLogEvery) {
          logwriter::Log(tags::kPortStillInUse, "Port", port,
                         "still in use, trying again:", err);
          lastLog = now;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return {listener_->Port(), {}};
}

bool PortListener::boolSetting(const std::optional<bool>& value,
                               std::string_view key) {
  if (value) return *value;
  settings_.Update([&](const ezjson::Map& current) {
    ezjson::SetInterface(current, false, {key});
  });
  return false;
}

void PortListener::Listen() {
  auto [port, err] = Open();
  if (listenerClosed_) return;
  if (err && !tlsRefused_) {
    errs::Fatal(tags::Tagged(tags::kPortNotOpened, err.text()));
  }
  // Only once the port is this gateway's (a second gateway on the
  // directory never gets here): the journal's records are in the spool
  // before a number is given; a replay that fails (logged) is tried again
  // with each message, which is refused until it succeeds. A TLS port that
  // stays shut replays too, so its messages are uploaded.
  writer_.Open();
  if (err) {
    logwriter::Log(tags::kTlsPortError, err);
    if (opts_.onError) opts_.onError(err.text());
    return;
  }
  boolSetting(settings_.Current()->skipAck, "skipAck");
  // Accept fails while descriptors run out, and keeps failing as long as
  // clients wait: the listener pauses between tries and logs the failures
  // at most once per period, with their count.
  auto wait = opts_.acceptRetryFirst;
  int64_t failures = 0;
  // Written with a colon after it, unlike other tags.
  const std::string acceptTag = std::string(tags::kAcceptFailed) + ":";
  auto lastLog = platform::Clock::now() - opts_.acceptLogEvery;
  std::thread checks([this] { checkCertificates(); });
  while (!listenerClosed_) {
    auto [accepted, err] = listener_->Accept();
    if (listenerClosed_) break;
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
    std::shared_ptr<platform::TlsContext> tls;
    if (!admit(*accepted, port, peer, tls)) continue;
    if (auto err = startConnection(std::move(accepted), std::move(tls),
                                   std::move(peer))) {
      // The client has been dropped.
      logwriter::Log(acceptTag, "port:", port, err);
    }
  }
  checks.join();
}

void PortListener::checkCertificates() {
  std::unique_lock lock(checkMu_);
  while (!listenerClosing_.wait_for(
      lock, opts_.tlsCheckEvery, [this] { return listenerClosed_.load(); })) {
    lock.unlock();
    // Errors were logged by PortTls; clients meet them at their accept.
    tls_->ForNext(*settings_.Current());
    lock.lock();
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
                         std::shared_ptr<platform::TlsContext>& tls) {
  std::shared_ptr<const Config> config = settings_.Current();
  peer = conn.PeerAddress();
  if (!senders_.Admit(*config, peer, port)) return false;
  auto [ctx, err] = tls_->ForNext(*config);
  if (err) {
    logwriter::Log(tags::kTlsPortError, "TLS port", port,
                   "has no certificate, closing", peer + ":", err);
    return false;
  }
  tls = std::move(ctx);
  return true;
}

// Starts the connection's task. When no task can be started, the socket is
// closed and nothing of the connection remains.
errs::Error PortListener::startConnection(
    std::unique_ptr<platform::Conn> accepted,
    std::shared_ptr<platform::TlsContext> tls, std::string peer) {
  std::lock_guard lock(connMu_);
  if (stopping_) return {};  // Stop has already taken the list.
  uint64_t id = nextConn_++;
  platform::Conn* conn = accepted.get();
  // Shared so the task fits a std::function; the task holds the only
  // reference, and a task that is never started closes the socket as it is
  // destroyed.
  std::function<void()> task =
      [this, id, sc = std::shared_ptr<platform::Conn>(std::move(accepted)),
       tls = std::move(tls), peer = std::move(peer)] {
        serveConnection(*sc, tls, peer);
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
    platform::Conn& conn, platform::TlsContext& tls, const ConnHandle& pc,
    const std::string& peer) {
  // The handshake's buffers count against the frame budget, so a crowd of
  // half-open handshakes cannot take the memory messages need.
  FrameBudget& budget =
      opts_.read.budget ? *opts_.read.budget : FrameBudget::Process();
  FrameBudget::Share share(&conn);
  budget.Join(share);
  std::shared_ptr<const Config> config = settings_.Current();
  const size_t limit = config->mllpFrameBudgetBytes.value_or(0) > 0
                           ? static_cast<size_t>(*config->mllpFrameBudgetBytes)
                           : opts_.read.frameBudgetBytes;
  std::unique_ptr<platform::TlsStream> stream;
  errs::Error err;
  // Only free room is taken: a handshake never evicts a message's frame.
  if (budget.used() + opts_.tlsHandshakeBytes > limit ||
      !budget.Grow(share, opts_.tlsHandshakeBytes, limit,
                   std::chrono::milliseconds(0))) {
    err = errs::Error("no room in the frame budget for a handshake");
  } else {
    std::tie(stream, err) =
        tls.Accept(conn, platform::Clock::now() + opts_.tlsHandshakeTimeout);
  }
  budget.Leave(share);
  if (err) {
    logwriter::Log(tags::kTlsHandshakeFailed, "TLS handshake with", peer,
                   "failed, socket id", pc.id + ":", err);
    return nullptr;
  }
  const std::string& subject = stream->PeerSubject();
  logwriter::Log(tags::kTlsAccepted, "TLS socket", pc.id, "from", peer,
                 stream->Protocol(),
                 "subject:", subject.empty() ? "none" : subject);
  return stream;
}

void PortListener::serveConnection(platform::Conn& conn,
                                   std::shared_ptr<platform::TlsContext> tls,
                                   const std::string& peer) {
  ConnHandle pc{key::New(6), {}};
  metrics::PortCounters& counts = metrics::Port(PortFromName());
  counts.connectionsOpen.fetch_add(1, std::memory_order_relaxed);
  struct Closing {
    const std::string& id;
    metrics::PortCounters& counts;
    ~Closing() {
      counts.connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
      logwriter::Log(tags::kSocketClosed, "Closing socket", id);
    }
  } closing{pc.id, counts};

  logwriter::Log(tags::kSocketCreated, "Creating socket", pc.id);
  pool_.Activity(pc);
  std::unique_ptr<platform::TlsStream> secured;
  if (tls && !(secured = handshake(conn, *tls, pc, peer))) return;
  // However the connection ends, a TLS peer is told the stream is complete.
  struct Ending {
    platform::TlsStream* stream;
    ~Ending() {
      if (stream) stream->Close(platform::Clock::now() + kCloseNotifyDeadline);
    }
  } ending{secured.get()};
  platform::Stream& stream =
      secured ? static_cast<platform::Stream&>(*secured) : conn;
  MsgReader reader(stream, pc, settings_, pool_, opts_.read);
  int64_t count = 0;
  auto logReceived = [&](std::string_view tag) {
    if (count > 0) {
      logwriter::Log(tag, "Received", count, "messages from socket id", pc.id);
    }
    count = 0;
  };
  for (;;) {
    ReadResult read = reader.Read();
    const ReadOutcome outcome = read.outcome;
    const errs::Error& readErr = read.readErr;
    if (outcome == ReadOutcome::kDrop) {
      counts.Dropped(read.dropCause);
      logReceived(tags::kReceivedBeforeDrop);
      logwriter::Log(tags::kSocketDropped, "Droping socket", pc.id);
      return;
    }
    if (outcome == ReadOutcome::kIdle || outcome == ReadOutcome::kClosed) {
      if (stopping_) return;
      pc.err = readErr;
      const bool debug = settings_.Current()->debugLog.value_or(false);
      logwriter::DebugIf(debug, ">Pool.InactivityC", pc.id);
      PoolAnswer answer = pool_.Inactivity(pc);
      logwriter::DebugIf(debug, "<Pool.InactivityC", pc.id);
      // A connection its peer ended is closed whatever the pool says, so
      // its descriptor is free at once.
      if (outcome == ReadOutcome::kClosed) {
        logwriter::Log(tags::kConnectionEnded, readErr, pc.id);
        return;
      }
      if (answer.endCom) {
        logwriter::Log(tags::kConnectionEnded, answer.message, pc.id);
        return;
      }
      logReceived(tags::kReceived);
      continue;
    }
    const auto received = platform::Clock::now();
    counts.received.fetch_add(1, std::memory_order_relaxed);
    counts.bytes.fetch_add(read.frameBytes, std::memory_order_relaxed);
    if (auto err = writer_.Submit(read.msg)) {
      counts.refused.fetch_add(1, std::memory_order_relaxed);
      // Not stored, so no acknowledgement; closing now makes the sender
      // send it again now, rather than after its own time-out.
      logwriter::Log(tags::kNotStored, "Reply not Okay", err);
      logReceived(tags::kReceived);
      return;
    }
    // Stored: now the acknowledgement, and the framing the message taught.
    const std::string reply = FramedAck(read.msg, read.framing);
    SaveLearnedFraming(settings_, read.framing, read.msg, read.frameBytes,
                       reply);
    std::shared_ptr<const Config> config = settings_.Current();
    bool skipAck = boolSetting(config->skipAck, "skipAck");
    bool logAck = boolSetting(config->logAck, "logAck");
    if (!skipAck) {
      // Part of the acknowledgement may have gone out: the next one would
      // follow it torn on the same stream, so the connection ends here.
      if (auto err = stream.Write(
              reply, platform::Clock::now() + opts_.ackWriteDeadline)) {
        logwriter::Log(tags::kAckNotWritten, "ACK not written to socket id",
                       pc.id + ":", err,
                       "(the message is spooled), closing the socket");
        return;
      }
      counts.Acknowledged(platform::Clock::now() - received);
      if (logAck) logwriter::Log(tags::kAckLogged, "ACK", pc.id, reply);
    }
    pool_.Message(pc);
    ++count;
  }
}

void PortListener::CloseListener() {
  // Raised before the lock, so an Open still waiting for its port gives up
  // at its next try instead of holding the lock until bindWait passes.
  listenerClosed_ = true;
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

PortListener::~PortListener() { Stop(); }

}  // namespace mllp
