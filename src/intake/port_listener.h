// The listener of one port: accepts the clients of the port and serves each
// on a task of its own, which reads its messages, hands each to the port's
// spool writer and acknowledges it once stored.
//
// The service creates one per port directory and runs Listen() on a thread
// until it closes the listener:
//   auto listener = intake::NewPortListener(dir, settings, pool);
//   std::thread listening([&] { listener->Listen(); });
//   ...
//   listener->CloseListener();  // Listen returns; connections go on
//   listening.join();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "intake/pool.h"
#include "intake/port_security.h"
#include "intake/proxy_intake.h"
#include "intake/reader.h"
#include "intake/spool_writer.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"

namespace intake {

class HandshakeSlots;

struct IntakeOptions {
  ReadOptions read;
  // Deadline for writing one acknowledgement.
  std::chrono::milliseconds ackWriteDeadline{20000};
  // The TCP port; by default the number in the port directory's name
  // (PortFromName). 0 lets the system choose a free one (tests).
  std::optional<int64_t> port;
  // Every file operation of the port but its spool's (the writer has its
  // own): its TLS certificate and key, the senders' lists.
  platform::Env* env = platform::Env::Default();
  // After a failed accept the listener waits acceptRetryFirst, twice as
  // long after each further failure up to acceptRetryMax, and logs at most
  // one line per acceptLogEvery.
  std::chrono::milliseconds acceptRetryFirst{100};
  std::chrono::milliseconds acceptRetryMax{1000};
  std::chrono::milliseconds acceptLogEvery{1000};
  // How long the listener tries again to bind a port that is in use, so a
  // restarted gateway gets it once the stopping one lets go.
  std::chrono::milliseconds bindWait{10000};
  // Past bindWait, whether the listener goes on trying for as long as the
  // gateway runs (logging at most one line per bindLogEvery) rather than
  // give up: where a lingering connection of the old process holds the port.
  // The first time the wait is over, an error event (onError) says who
  // holds the port.
  bool bindUntilStopped = platform::BindWaitsForLingeringConnections();
  std::chrono::milliseconds bindLogEvery{60000};
  // How long the listener waits for its listenAddress to become one of the
  // machine's (a network card coming up at system start) before giving up.
  std::chrono::milliseconds addressWait{120000};
  // Opens the listening socket; empty: platform::Listener::Open. Tests
  // make it fail.
  std::function<std::pair<std::unique_ptr<platform::Listener>, errs::Error>(
      int64_t port, std::string_view address, bool listen)>
      openListener;
  // Starts the task of a connection; empty: a thread with a small stack.
  // Tests make it fail.
  std::function<std::pair<platform::Thread, errs::Error>(std::function<void()>)>
      startThread;
  // How long a balancer has to send the header naming the sender, on a
  // port behind one (proxy_intake.h).
  std::chrono::milliseconds proxyHeaderTimeout{10000};
  // How long a client has to complete its TLS handshake.
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // How many TLS handshakes may be under way at once across all ports
  // (counted in handshakes, or the process's when null); one more is
  // closed at once.
  size_t tlsMaxHandshakes = 256;
  // One receipt line per stored message (intake/trace_lines.h); off only
  // to measure what the lines cost.
  bool receiptLines = true;
  HandshakeSlots* handshakes = nullptr;
  // Told of trouble someone must look into (a certificate near its end or
  // not loaded, a TLS port that cannot start, a reload that lets more
  // senders in); the service's error event.
  std::function<void(const std::string&)> onError;
  // How often the port looks at its settings and certificate between
  // clients (about as often as the settings are reloaded): a certificate
  // near its end is reported on a port without traffic too, a reload that
  // widens who may send is reported, and a port its settings keep shut
  // opens once they let it.
  std::chrono::milliseconds lookEvery{5000};
};

// The TLS handshakes under way. Each holds tens of KiB without carrying a
// message, so their number has a cap of its own, apart from the frame
// budget, which stays whole for messages.
class HandshakeSlots {
 public:
  // The one of the process.
  static HandshakeSlots& Process();
  // Takes a slot unless most are taken.
  bool TryTake(size_t most);
  void Give() { n_.fetch_sub(1); }
  size_t inFlight() const { return n_.load(); }

 private:
  std::atomic<size_t> n_{0};
};

// What a port does now, for status and metrics.
struct PortState {
  int port = 0;
  // "listening", "refusing" (listening, but no message can be stored),
  // "opening" (at start, or while a port in use is tried again) or "not
  // started" (its TLS or its socket could not be opened).
  std::string state;
  std::string reason;  // why, unless listening
};

class PortListener {
 public:
  // Serves the port of writer's port directory, handing every message to
  // writer. Touches no file.
  PortListener(std::unique_ptr<SpoolWriter> writer,
               settings::Settings& settings, Pool& pool,
               IntakeOptions opts = {});
  // Stops the listener and its connections (see Stop).
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  const std::filesystem::path& portDir() const { return writer_->portDir(); }
  // The spool writer the connections hand their messages to.
  SpoolWriter& writer() { return *writer_; }

  // The port named by the last element of portDir ("port5932" is 5932;
  // see spool::PortOfDirName); 0 when it names none.
  int PortFromName() const;

  // Opens the listening socket if not yet open; returns its port. An error
  // once the listener has been closed. Touches no file of the spool.
  std::pair<int, errs::Error> Open();
  // Open, but the port is only bound: it is taken (a port in use fails
  // here), and clients are refused rather than kept waiting until Listen
  // has the port's journal made and replayed.
  std::pair<int, errs::Error> Bind();
  // Whether Open failed for the port's settings (its TLS certificate, the
  // listen address: the port stays shut, the others serve) rather than its
  // socket.
  bool shutBySettings() const { return shutBySettings_.load(); }
  // Opens the port, then replays the port's journal (making it on its
  // first start), then listens and serves every client on a thread of its
  // own. Ends the process
  // (tags::kPortNotOpened) when the port cannot be bound; while its
  // settings keep it shut, logs why and what to do and looks again every
  // lookEvery. Returns once the listener is closed (CloseListener or Stop).
  void Listen();
  // Waits until Listen has the port taking clients (its journal replayed)
  // or found it kept shut by its settings, or the listener is closed.
  void WaitUntilOpened();
  // Closes the listening socket, so the port is free at once for a gateway
  // started next; connections already accepted go on being served.
  void CloseListener();
  // Closes the listener and every connection and waits for their tasks (a
  // message being written is answered first).
  void Stop();
  // Paused, the port is closed, so a balancer sends new connections
  // elsewhere, and each connection is closed once its message in flight is
  // answered; unpaused, the port opens again.
  void SetPaused(bool paused);
  // The connection tasks started and not yet joined (tests).
  size_t Connections();
  // The port's state now.
  PortState State();

 private:
  // What the steps of one connection share (port_listener.cc).
  struct Session;
  // Serves one connection: reads each message and takes the quiet step or
  // the message step, until one of them ends it. balancer: the address the
  // connection came from when the port is behind a balancer (its header
  // then names the peer); empty otherwise.
  void serveConnection(platform::Conn& socket,
                       std::shared_ptr<platform::TlsContext> tls,
                       std::string peer, const std::string& balancer);
  // No frame within the peek, or the peer ended the connection: asks the
  // pool whether it may stay. False when the connection ends.
  bool quietStep(Session& s, const ReadResult& read);
  // Stores the message, then acknowledges it and logs its receipt. False
  // when the connection ends.
  bool messageStep(Session& s, const ReadResult& read);
  // The spool refused the message: no acknowledgement, the port reported
  // refusing, and the connection ends.
  void refuseMessage(Session& s, const errs::Error& err);
  // Reads the balancer's header and admits the sender it names as peer;
  // false (logged) when the connection must be closed.
  bool unwrapProxy(platform::Conn& conn, const std::string& balancer,
                   std::string& peer);
  // Admits a connection to a port behind a balancer by the balancer's
  // address; false (logged) when it must be closed.
  bool admitBalancer(const std::optional<SenderList>& balancers,
                     const errs::Error& err, const std::string& peer, int port);
  // The connection's TLS handshake, holding part of the frame budget; null
  // (logged) when it fails.
  std::unique_ptr<platform::TlsStream> handshake(platform::Conn& socket,
                                                 platform::TlsContext& tls,
                                                 const ConnHandle& conn,
                                                 const std::string& peer);
  errs::Error startConnection(std::unique_ptr<platform::Conn> accepted,
                              std::shared_ptr<platform::TlsContext> tls,
                              std::string peer, bool proxied);
  // Admits an accepted client by its address and finds the TLS context it
  // begins under; false (logged) when it must be closed. proxied: the
  // client is a balancer whose header names the sender.
  bool admit(platform::Conn& conn, int port, std::string& peer, bool& proxied,
             std::shared_ptr<platform::TlsContext>& tls);
  // Waits for the next accept after a failed one, or until Stop.
  void pauseAccepting(std::chrono::milliseconds wait);
  // Until the listener closes, looks at the port's settings and
  // certificate every lookEvery (reloads a replaced one, warns of its end,
  // reports a widened allow-list).
  void watchSettings(int port);
  // Waits lookEvery, or less when the listener closes; false then.
  bool waitForLook();
  // Open; when it fails for the port's settings (its certificate, the listen
  // address), sets shutTag to the tag of the line that says so: the port
  // stays shut until they let it open, and the others serve.
  std::pair<int, errs::Error> open(std::string_view& shutTag, bool listen);
  // open, and while the settings keep the port shut, says why and what to
  // do, and tries again at every look until the listener closes.
  std::pair<int, errs::Error> openOnceAllowed();
  // Binds the port, trying again while it is in use (see bindWait).
  std::pair<int, errs::Error> bind(int64_t port, const std::string& address,
                                   bool listen);
  // Makes the bound port take clients.
  errs::Error startListening();
  void reportPortHeld(int64_t port, const errs::Error& err);
  // While paused, with the listening socket closed: waits for SetPaused
  // (false) and opens the port again; false when the listener closed.
  bool waitWhilePaused(int port);
  void reapConnections(bool all);
  bool boolSetting(const std::optional<bool>& value, std::string_view key);

  const std::unique_ptr<SpoolWriter> writer_;
  settings::Settings& settings_;
  Pool& pool_;
  IntakeOptions opts_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> listenPort_{0};  // the port listened on, for log lines
  std::atomic<bool> listenerClosed_{false};
  std::atomic<bool> paused_{false};
  // Set when a pause closed the listening socket, until it is open again.
  std::atomic<bool> portShut_{false};
  // Set while the last message the port tried to store was refused.
  std::atomic<bool> storeFailed_{false};
  std::string notStarted_;  // why the port did not open; guarded by listenMu_
  std::atomic<bool> shutBySettings_{false};
  SenderGate senders_;
  std::unique_ptr<PortTls> tls_;  // made by Open, once the port is known
  std::mutex checkMu_;
  std::condition_variable listenerClosing_;  // also: opened_ set
  bool opened_ = false;  // see WaitUntilOpened; guarded by checkMu_
  void markOpened();

  std::mutex listenMu_;
  std::unique_ptr<platform::Listener> listener_;

  struct Connection {
    platform::Thread task;
    platform::Conn* conn;
    bool done = false;
  };
  std::mutex connMu_;
  std::map<uint64_t, Connection> conns_;
  uint64_t nextConn_ = 0;
};

// The spool writer of port directory path, with the port's journal unless
// the "intakeJournal" setting is false (opts.journal is replaced). Touches
// no file.
std::unique_ptr<SpoolWriter> NewSpoolWriter(std::filesystem::path path,
                                            settings::Settings& settings,
                                            SpoolWriterOptions opts = {});

// Makes the listener of port directory path with its spool writer
// (NewSpoolWriter; spool's env is replaced by opts.env). Touches no file.
std::unique_ptr<PortListener> NewPortListener(std::filesystem::path path,
                                              settings::Settings& settings,
                                              Pool& pool,
                                              IntakeOptions opts = {},
                                              SpoolWriterOptions spool = {});

}  // namespace intake
