// The listener of one port: accepts the clients of the port and serves each
// on a task of its own, which reads its messages, hands each to the port's
// spool writer and acknowledges it once stored.
//
// The service creates one per port directory and runs Listen() on a thread
// until it closes the listener:
//   auto listener = mllp::NewPortListener(dir, settings, pool);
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
#include "intake/reader.h"
#include "intake/spool_writer.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"

namespace mllp {

struct IntakeOptions {
  ReadOptions read;
  // Deadline for writing one acknowledgement.
  std::chrono::milliseconds ackWriteDeadline{20000};
  // The TCP port; by default the number in the port directory's name
  // (PortFromName). 0 lets the system choose a free one (tests).
  std::optional<int64_t> port;
  // Every file operation of the spool.
  platform::Env* env = platform::Env::Default();
  // At most this many flushed messages are renamed under one directory
  // flush.
  size_t maxGroup = 64;
  // Whether messages go through the port's journal; by default the
  // "intakeJournal" setting (on unless false), read when the listener is
  // made.
  std::optional<bool> journal;
  spool::JournalOptions journalOpts;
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
  bool bindUntilStopped = platform::BindWaitsForLingeringConnections();
  std::chrono::milliseconds bindLogEvery{60000};
  // Starts the task of a connection; empty: a thread with a small stack.
  // Tests make it fail.
  std::function<std::pair<platform::Thread, errs::Error>(std::function<void()>)>
      startThread;
  // How long a client has to complete its TLS handshake.
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // What a TLS handshake holds of the frame budget while it runs.
  size_t tlsHandshakeBytes = 64 * 1024;
  // Told of trouble someone must look into (a certificate near its end or
  // not loaded, a TLS port that cannot start); the service's error event.
  std::function<void(const std::string&)> onError;
  // How often the port looks at its certificate between clients, so one
  // near its end is reported on a port without traffic too.
  std::chrono::milliseconds tlsCheckEvery{std::chrono::hours(1)};
};

class PortListener {
 public:
  // Touches no file.
  PortListener(std::filesystem::path portDir, Settings& settings, Pool& pool,
               IntakeOptions opts = {});
  // Stops the listener and its connections (see Stop).
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  const std::filesystem::path& portDir() const { return writer_.portDir(); }
  // The spool writer the connections hand their messages to.
  SpoolWriter& writer() { return writer_; }

  // The port named by the last element of portDir ("port5932" is 5932;
  // see spool::PortOfDirName); 0 when it names none.
  int PortFromName() const;

  // Opens the listening socket if not yet open; returns its port. An error
  // once the listener has been closed. Touches no file of the spool.
  std::pair<int, errs::Error> Open();
  // Whether Open failed for the port's TLS (the port stays shut, the
  // others serve) rather than its socket.
  bool tlsRefused() const { return tlsRefused_.load(); }
  // Opens the port, then replays the port's journal, then listens on all
  // local addresses and serves every client on a thread of its own. Ends
  // the process (tags::kPortNotOpened) when the port cannot be opened. Returns
  // once the listener is closed (CloseListener or Stop).
  void Listen();
  // Closes the listening socket, so the port is free at once for a gateway
  // started next; connections already accepted go on being served.
  void CloseListener();
  // Closes the listener and every connection and waits for their tasks (a
  // message being written is answered first).
  void Stop();
  // The connection tasks started and not yet joined (tests).
  size_t Connections();

 private:
  void serveConnection(platform::Conn& conn,
                       std::shared_ptr<platform::TlsContext> tls,
                       const std::string& peer);
  // The connection's TLS handshake, holding part of the frame budget; null
  // (logged) when it fails.
  std::unique_ptr<platform::TlsStream> handshake(platform::Conn& conn,
                                                 platform::TlsContext& tls,
                                                 const ConnHandle& pc,
                                                 const std::string& peer);
  errs::Error startConnection(std::unique_ptr<platform::Conn> accepted,
                              std::shared_ptr<platform::TlsContext> tls,
                              std::string peer);
  // Admits an accepted client by its address and finds the TLS context it
  // begins under; false (logged) when it must be closed.
  bool admit(platform::Conn& conn, int port, std::string& peer,
             std::shared_ptr<platform::TlsContext>& tls);
  // Waits for the next accept after a failed one, or until Stop.
  void pauseAccepting(std::chrono::milliseconds wait);
  // Until the listener closes, looks at the port's certificate every
  // tlsCheckEvery (reloads a replaced one, warns of its end).
  void checkCertificates();
  void reapConnections(bool all);
  bool boolSetting(const std::optional<bool>& value, std::string_view key);

  SpoolWriter writer_;
  Settings& settings_;
  Pool& pool_;
  IntakeOptions opts_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenerClosed_{false};
  // Set when Open failed for the port's TLS: the port stays shut and the
  // others serve.
  std::atomic<bool> tlsRefused_{false};
  SenderGate senders_;
  std::unique_ptr<PortTls> tls_;  // made by Open, once the port is known
  std::mutex checkMu_;
  std::condition_variable listenerClosing_;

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

// Makes the listener of port directory path. Touches no file.
std::unique_ptr<PortListener> NewPortListener(std::filesystem::path path,
                                              Settings& settings, Pool& pool,
                                              IntakeOptions opts = {});

}  // namespace mllp
