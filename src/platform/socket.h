// TCP connections and listeners with a deadline on every read and write.
// The types are kept small so that each operating system implements them in
// one file of its own (posix/socket.cc here).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/errs/errs.h"

namespace platform {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The two read errors that callers tell apart, by kind: the peer closed its
// side in an orderly way (errs::Kind::kEof), or the deadline passed first
// (errs::Kind::kTimeout). Their texts are what the log shows.
inline constexpr std::string_view kEofText = "EOF";
inline constexpr std::string_view kTimeoutText = "i/o timeout";
inline errs::Error EofError() {
  return errs::Error(errs::Kind::kEof, std::string(kEofText));
}
inline errs::Error TimeoutError() {
  return errs::Error(errs::Kind::kTimeout, std::string(kTimeoutText));
}
inline bool IsEof(const errs::Error& err) {
  return err.kind() == errs::Kind::kEof;
}
inline bool IsTimeout(const errs::Error& err) {
  return err.kind() == errs::Kind::kTimeout;
}

// Whether Listener::Open failed because the port is taken.
bool IsAddressInUse(const errs::Error& err);

// Whether Listener::Open failed because the address is not (yet) one of
// this machine's: at system start a network card may still be coming up, a
// cluster address not yet moved here, an IPv6 address still being checked
// for duplicates.
bool IsAddressNotAvailable(const errs::Error& err);

// Whether a port can stay taken for as long as a connection accepted by an
// earlier listener of it lingers (exclusive address use on Windows), so
// that a restarted program may need much more than a short wait to bind it.
bool BindWaitsForLingeringConnections();

// Descriptors Accept leaves free for everything else (message files, the
// log, the uploader): a client that would leave fewer is refused.
inline constexpr int kFdReserve = 32;

// A byte stream a reader reads messages from and writes replies to: a
// plain connection (Conn) or TLS over one (tls.h).
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available, at most size bytes, waiting until deadline for
  // the first. Returns the count (at least 1), or 0 with the error: end of
  // stream, time-out, or the system's text.
  virtual std::pair<size_t, errs::Error> Read(char* buf, size_t size,
                                              Deadline deadline) = 0;
  // Writes all of data before deadline.
  virtual errs::Error Write(std::string_view data, Deadline deadline) = 0;
  // Ends the stream in both directions; blocked reads and writes return.
  // May be called from any thread.
  virtual void Shutdown() = 0;
};

// A connected stream socket. One thread reads and one writes (they may be
// two); Shutdown may be called from any thread and ends both.
class Conn : public Stream {
 public:
  explicit Conn(std::intptr_t handle) : handle_(handle) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  std::pair<size_t, errs::Error> Read(char* buf, size_t size,
                                      Deadline deadline) override;
  errs::Error Write(std::string_view data, Deadline deadline) override;
  void Shutdown() override;
  // The peer's address as numeric text ("192.0.2.7", "2001:db8::1"); an
  // IPv4 peer of a dual-stack socket is shown as IPv4. Empty when unknown.
  std::string PeerAddress() const;
  // The peer's TCP port; 0 when unknown.
  int PeerPort() const;

 private:
  std::intptr_t handle_;
  int64_t rcvTimeoutUs_ = 0;  // the socket's receive time-out; 0: none set
};

// A listening stream socket on all local addresses (IPv6 and IPv4), or on
// one.
class Listener {
 public:
  // Port 0 lets the system choose a free port (see Port()). address, when
  // not empty, is the one numeric IPv4 or IPv6 address to listen on.
  // Without listen the port is only bound: taken (a port in use fails
  // here), while clients are refused until Listen.
  static std::pair<std::unique_ptr<Listener>, errs::Error> Open(
      int64_t port, std::string_view address = {}, bool listen = true);
  // Starts taking clients on a listener opened without listening; nothing
  // when it listens already.
  errs::Error Listen();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  // Waits for the next client. After Close it fails at once. When the
  // process is short of descriptors it fails at once too ("Too many open
  // files"), having refused (closed) one waiting client when it could.
  std::pair<std::unique_ptr<Conn>, errs::Error> Accept();
  // Wakes a blocked Accept; may be called from any thread.
  void Close();

 private:
  Listener(std::intptr_t handle, int port, std::string where)
      : handle_(handle), port_(port), where_(std::move(where)) {}
  std::intptr_t handle_;
  int port_;
  std::string where_;  // "listen tcp <address>:<port>", for errors
  bool listening_ = false;
  std::atomic<bool> closed_{false};
};

// Lets a socket that already listens (opened by a library with a short
// queue) hold as many not yet accepted connections as the system allows, so
// a burst of clients is not left to retry after a second. POSIX only: used
// by the Linux test tools.
errs::Error WidenListenQueue(int fd);

// Connects to host:port, waiting until deadline (clients in tests and tools).
std::pair<std::unique_ptr<Conn>, errs::Error> Dial(const std::string& host,
                                                   int port, Deadline deadline);

}  // namespace platform
