// Sockets with deadlines on Windows (Winsock 2).
//
// Reads and writes are overlapped operations: each is started, waited for
// until its deadline, and cancelled (CancelIoEx) when the deadline passes.
// Winsock has no way to wake a thread blocked in select() from another
// thread, but CancelIoEx ends the overlapped operations of every thread, so
// Shutdown uses it to end blocked reads and writes at once.
//
// POSIX keeps descriptors in reserve at Accept because a process there has a
// small descriptor limit shared by sockets and files. A Windows process has
// no such limit (handles run out only with memory), so Accept takes every
// client it can and reports the system's error (WSAEMFILE, WSAENOBUFS) when
// it cannot; the caller pauses between failed accepts as on POSIX.

// Winsock 2 (it includes windows.h) before any header that may include
// windows.h, which would bring in the old Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/socket.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

// Winsock is started once, on first use, and never stopped: sockets live
// until the process ends.
int StartupError() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

errs::Error SockErr(std::string_view what, int code) {
  return errs::Error(std::string(what) + ": " + win32::ErrorText(code));
}

SOCKET Sock(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Milliseconds left until deadline, never negative.
DWORD MsLeft(Deadline deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<int64_t>(left.count(), 1'000'000'000));
}

// A new overlapped socket that child processes do not inherit.
SOCKET NewSocket(int family, int type, int protocol) {
  return WSASocketW(family, type, protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void SetBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
}

void SetNoDelay(SOCKET s) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
             sizeof one);
}

// Waits with select() until s is ready (readable, or writable when write) or
// has failed, at most until deadline: an empty error, a time-out, or the
// system's error.
errs::Error WaitReady(SOCKET s, bool write, Deadline deadline) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  DWORD ms = MsLeft(deadline);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
  int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed,
                 &tv);
  if (n > 0) return {};
  if (n == 0) return TimeoutError();
  return SockErr("select", WSAGetLastError());
}

// The outcome of one overlapped operation: bytes moved and the Winsock
// error (0: none).
struct Done {
  DWORD bytes = 0;
  int error = 0;
  bool timedOut = false;  // cancelled here because the deadline passed
};

// Runs one receive (or send) of buf on s until it completes or deadline
// passes; then it is cancelled. Data that arrived before the cancel counts.
Done Overlapped(SOCKET s, bool send, char* buf, size_t size,
                Deadline deadline) {
  Done d;
  WSAOVERLAPPED ov{};
  ov.hEvent = WSACreateEvent();
  if (ov.hEvent == WSA_INVALID_EVENT) {
    d.error = WSAGetLastError();
    return d;
  }
  WSABUF wb{static_cast<ULONG>(std::min<size_t>(size, INT_MAX)), buf};
  DWORD flags = 0;
  int rc = send ? WSASend(s, &wb, 1, nullptr, 0, &ov, nullptr)
                : WSARecv(s, &wb, 1, nullptr, &flags, &ov, nullptr);
  if (rc == SOCKET_ERROR && WSAGetLastError() != WSA_IO_PENDING) {
    d.error = WSAGetLastError();
    WSACloseEvent(ov.hEvent);
    return d;
  }
  if (rc == SOCKET_ERROR) {
    // Pending: wait in pieces a DWORD can hold until done or too late.
    DWORD w;
    while ((w = WaitForSingleObject(ov.hEvent, MsLeft(deadline))) ==
               WAIT_TIMEOUT &&
           Clock::now() < deadline) {
    }
    if (w != WAIT_OBJECT_0) {
      CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
      d.timedOut = true;
    }
  }
  // Waits for the operation to finish (completed or cancelled): the buffer
  // and ov must outlive it.
  if (!WSAGetOverlappedResult(s, &ov, &d.bytes, TRUE, &flags)) {
    d.error = WSAGetLastError();
  }
  WSACloseEvent(ov.hEvent);
  return d;
}

// The error codes of an operation cut short because the connection was
// shut down here.
bool EndedHere(int error) {
  return error == WSAESHUTDOWN || error == WSA_OPERATION_ABORTED;
}

}  // namespace

// A port held by an exclusively bound socket (ours, or its lingering
// connections) is refused with WSAEACCES rather than WSAEADDRINUSE; so is
// one in a range the system reserves, which no wait frees.
bool IsAddressInUse(const errs::Error& err) {
  return err.text().ends_with(win32::ErrorText(WSAEADDRINUSE)) ||
         err.text().ends_with(win32::ErrorText(WSAEACCES));
}

bool IsAddressNotAvailable(const errs::Error& err) {
  return err.text().ends_with(win32::ErrorText(WSAEADDRNOTAVAIL));
}

// SO_EXCLUSIVEADDRUSE keeps the port while any connection it accepted is
// open or lingers.
bool BindWaitsForLingeringConnections() { return true; }

Conn::~Conn() { closesocket(Sock(handle_)); }

std::pair<size_t, errs::Error> Conn::Read(char* buf, size_t size,
                                          Deadline deadline) {
  Done d = Overlapped(Sock(handle_), false, buf, size, deadline);
  if (d.error == 0 && d.bytes > 0) return {d.bytes, {}};
  if (d.error == 0) return {0, EofError()};
  if (d.timedOut && EndedHere(d.error)) return {0, TimeoutError()};
  // A read ended by Shutdown sees the end of the stream, as on POSIX.
  if (EndedHere(d.error)) return {0, EofError()};
  return {0, SockErr("read", d.error)};
}

// A send that times out is cancelled; what part of it went out is unknown,
// so the caller ends the connection (as it does after any failed write).
errs::Error Conn::Write(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    Done d = Overlapped(Sock(handle_), true, const_cast<char*>(data.data()),
                        data.size(), deadline);
    if (d.timedOut && EndedHere(d.error)) return TimeoutError();
    if (d.error != 0) return SockErr("write", d.error);
    if (d.bytes == 0) return SockErr("write", WSAECONNRESET);
    data.remove_prefix(d.bytes);
  }
  return {};
}

void Conn::Shutdown() {
  SOCKET s = Sock(handle_);
  // First shutdown, so a read or write that starts after the cancel fails
  // at once instead of waiting.
  shutdown(s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

namespace {

// A listening socket not yet bound, and the address to bind it to.
struct Unbound {
  SOCKET s = INVALID_SOCKET;
  sockaddr_storage addr{};
  int len = 0;
};

// The socket for one numeric address, or for every address: one
// dual-stack socket where the host has IPv6, else an IPv4 one.
std::pair<Unbound, errs::Error> unboundSocket(int64_t port,
                                              std::string_view address,
                                              const std::string& where) {
  Unbound u;
  if (!address.empty()) {
    // One given address: numeric only, so a name never resolves to a
    // different interface than the operator meant.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(std::string(address).c_str(),
                         std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) return {u, SockErr(where, rc)};
    std::memcpy(&u.addr, res->ai_addr, res->ai_addrlen);
    u.len = static_cast<int>(res->ai_addrlen);
    freeaddrinfo(res);
    u.s = NewSocket(u.addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (u.s == INVALID_SOCKET) {
      return {u, SockErr(where + ": socket", WSAGetLastError())};
    }
  } else if ((u.s = NewSocket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)) !=
             INVALID_SOCKET) {
    // One dual-stack socket covers every IPv6 and IPv4 address (Windows
    // makes IPv6 sockets IPv6-only unless told otherwise); hosts without
    // IPv6 get an IPv4 socket.
    DWORD zero = 0;
    setsockopt(u.s, IPPROTO_IPV6, IPV6_V6ONLY,
               reinterpret_cast<const char*>(&zero), sizeof zero);
    auto* a = reinterpret_cast<sockaddr_in6*>(&u.addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    u.len = sizeof(sockaddr_in6);
  } else {
    u.s = NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (u.s == INVALID_SOCKET) {
      return {u, SockErr(where + ": socket", WSAGetLastError())};
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&u.addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    u.len = sizeof(sockaddr_in);
  }
  return {u, errs::Error()};
}

}  // namespace

std::pair<std::unique_ptr<Listener>, errs::Error> Listener::Open(
    int64_t port, std::string_view address, bool listen) {
  std::string where =
      "listen tcp " + std::string(address) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    return {nullptr, errs::Error(where + ": invalid port")};
  }
  if (int rc = StartupError()) return {nullptr, SockErr(where, rc)};
  auto [u, err] = unboundSocket(port, address, where);
  if (err) return {nullptr, err};
  SOCKET s = u.s;
  // Not SO_REUSEADDR: on Windows it lets a second socket bind a port that a
  // live listener holds, so another program could take over the clients
  // and a second gateway would not notice that its port is taken.
  // SO_EXCLUSIVEADDRUSE makes every such bind fail. Connections lingering
  // in TIME_WAIT do not block a bind on Windows without SO_REUSEADDR.
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&one), sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&u.addr), u.len) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    return {nullptr, SockErr(where + ": bind", e)};
  }
  // Accept waits with select(); a client that resets in between must not
  // leave accept() blocked.
  SetBlocking(s, false);
  sockaddr_storage bound{};
  int blen = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen);
  int actual = bound.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::unique_ptr<Listener> l(
      new Listener(static_cast<std::intptr_t>(s), actual, std::move(where)));
  if (listen) {
    if (auto listenErr = l->Listen()) return {nullptr, listenErr};
  }
  return {std::move(l), errs::Error()};
}

errs::Error Listener::Listen() {
  if (listening_) return {};
  if (::listen(Sock(handle_), SOMAXCONN) != 0) {
    return SockErr(where_ + ": listen", WSAGetLastError());
  }
  listening_ = true;
  return {};
}

Listener::~Listener() { closesocket(Sock(handle_)); }

std::pair<std::unique_ptr<Conn>, errs::Error> Listener::Accept() {
  // Nothing wakes a thread blocked in accept() or select() from outside, so
  // the wait is cut into short pieces and Close is seen within one of them.
  // A gateway has one listener, so the wake-ups cost nothing.
  constexpr auto kPiece = std::chrono::milliseconds(100);
  SOCKET ls = Sock(handle_);
  for (;;) {
    if (closed_) return {nullptr, errs::Error("accept: listener closed")};
    SOCKET s = accept(ls, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      int e = WSAGetLastError();
      if (e == WSAECONNRESET) continue;
      if (e != WSAEWOULDBLOCK) {
        if (closed_) continue;
        return {nullptr, SockErr("accept", e)};
      }
      if (auto err = WaitReady(ls, false, Clock::now() + kPiece);
          err && !IsTimeout(err)) {
        return {nullptr, errs::Error("accept: " + err.text())};
      }
      continue;
    }
    if (closed_) {
      closesocket(s);
      continue;
    }
    // The accepted socket inherits non-blocking mode, under which overlapped
    // calls fail instead of pending.
    SetBlocking(s, true);
    SetNoDelay(s);
    return {std::make_unique<Conn>(static_cast<std::intptr_t>(s)),
            errs::Error()};
  }
}

void Listener::Close() { closed_ = true; }

std::pair<std::unique_ptr<Conn>, errs::Error> Dial(const std::string& host,
                                                   int port,
                                                   Deadline deadline) {
  std::string where = "dial tcp " + host + ":" + std::to_string(port);
  if (int rc = StartupError()) return {nullptr, SockErr(where, rc)};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc =
      getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return {nullptr, SockErr(where, rc)};
  errs::Error last(where + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = NewSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = SockErr(where + ": socket", WSAGetLastError());
      continue;
    }
    // A non-blocking connect, so the deadline holds; select() reports a
    // refused connection in its error set.
    SetBlocking(s, false);
    errs::Error err;
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) {
        err = SockErr(where, e);
      } else if (!(err = WaitReady(s, true, deadline))) {
        int soErr = 0;
        int elen = sizeof soErr;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr),
                   &elen);
        if (soErr != 0) err = SockErr(where, soErr);
      }
    }
    if (err) {
      closesocket(s);
      last = err;
      continue;
    }
    SetBlocking(s, true);
    SetNoDelay(s);
    freeaddrinfo(res);
    return {std::make_unique<Conn>(static_cast<std::intptr_t>(s)),
            errs::Error()};
  }
  freeaddrinfo(res);
  return {nullptr, last};
}

}  // namespace platform
