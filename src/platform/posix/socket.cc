// Sockets with deadlines on POSIX: non-blocking calls, poll() for the wait.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

errs::Error SysErr(std::string_view what, int e) {
  return errs::Error(std::string(what) + ": " + std::strerror(e));
}

// Milliseconds left until deadline for poll(), never negative.
int MsLeft(Deadline deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left.count());
}

// Waits until fd is ready for events or deadline passes: an empty error, a
// timeout error, or the system's error.
errs::Error WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, MsLeft(deadline));
    if (n > 0) return {};
    if (n == 0) return TimeoutError();
    if (errno != EINTR) return SysErr("poll", errno);
  }
}

// Whether descriptor fd, just handed out, leaves fewer than kFdReserve free
// below the process's limit. Descriptors are handed out lowest first, so all
// below fd are in use.
bool IntoReserve(int fd) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return false;
  }
  return static_cast<rlim_t>(fd) + kFdReserve >= lim.rlim_cur;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

bool IsAddressInUse(const errs::Error& err) {
  return err.text().ends_with(std::strerror(EADDRINUSE));
}

bool IsAddressNotAvailable(const errs::Error& err) {
  return err.text().ends_with(std::strerror(EADDRNOTAVAIL));
}

// SO_REUSEADDR lets a port be bound while accepted connections linger.
bool BindWaitsForLingeringConnections() { return false; }

Conn::~Conn() { close(static_cast<int>(handle_)); }

std::pair<size_t, errs::Error> Conn::Read(char* buf, size_t size,
                                          Deadline deadline) {
  int fd = static_cast<int>(handle_);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - Clock::now());
    if (left.count() <= 1000) {
      // Close to the deadline: wait the rest with poll.
      ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, EofError()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {0, SysErr("read", errno)};
      }
      if (auto err = WaitReady(fd, POLLIN, deadline)) return {0, err};
      continue;
    }
    // One blocking call per read instead of a poll and a read: the socket's
    // receive time-out is kept while it ends within the time left and not
    // much earlier, so a series of reads with the same allowance sets it
    // once. A read that times out early just goes round again.
    int64_t wait = rcvTimeoutUs_;
    if (wait == 0 || wait > left.count() || wait < left.count() / 2) {
      wait = left.count() * 3 / 4;
      timeval tv{static_cast<time_t>(wait / 1000000),
                 static_cast<suseconds_t>(wait % 1000000)};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      rcvTimeoutUs_ = wait;
    }
    ssize_t n = recv(fd, buf, size, 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, EofError()};
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, SysErr("read", errno)};
    }
  }
}

errs::Error Conn::Write(std::string_view data, Deadline deadline) {
  int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return SysErr("write", errno);
    }
    if (auto err = WaitReady(fd, POLLOUT, deadline)) return err;
  }
  return {};
}

void Conn::Shutdown() { shutdown(static_cast<int>(handle_), SHUT_RDWR); }

std::pair<std::unique_ptr<Listener>, errs::Error> Listener::Open(
    int64_t port, std::string_view address, bool listen) {
  std::string where =
      "listen tcp " + std::string(address) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    return {nullptr, errs::Error(where + ": invalid port")};
  }
  sockaddr_storage addr{};
  socklen_t len;
  int fd = -1;
  if (!address.empty()) {
    // One given address: numeric only, so a name never resolves to a
    // different interface than the operator meant.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(std::string(address).c_str(),
                         std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
      return {nullptr, errs::Error(where + ": " + gai_strerror(rc))};
    }
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {nullptr, SysErr(where + ": socket", errno)};
  } else if ((fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0) {
    // One dual-stack socket covers every IPv6 and IPv4 address; hosts
    // without IPv6 get an IPv4 socket.
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {nullptr, SysErr(where + ": socket", errno)};
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  // A port only bound is first tried without SO_REUSEADDR: so bound, it is
  // this socket's alone until it listens (with it, any socket that sets it
  // too could bind the port and listen first).
  int e = EADDRINUSE;
  if (!listen && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    e = 0;
  } else if (!listen) {
    e = errno;
  }
  if (e == EADDRINUSE) {
    // Lets a restarted gateway bind while old connections linger in
    // TIME_WAIT; a port held by a live listener still fails. Only listening
    // holds the port then: it listens at once.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    e = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
    listen = true;
  }
  if (e != 0) {
    close(fd);
    return {nullptr, SysErr(where + ": bind", e)};
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int actual = bound.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::unique_ptr<Listener> l(new Listener(fd, actual, std::move(where)));
  if (listen) {
    if (auto err = l->Listen()) return {nullptr, err};
  }
  return {std::move(l), errs::Error()};
}

errs::Error Listener::Listen() {
  if (listening_) return {};
  // Its connections' TIME_WAIT then never keeps the next start from
  // binding the port.
  int one = 1;
  setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_REUSEADDR, &one,
             sizeof one);
  if (::listen(static_cast<int>(handle_), SOMAXCONN) != 0) {
    return SysErr(where_ + ": listen", errno);
  }
  listening_ = true;
  return {};
}

Listener::~Listener() { close(static_cast<int>(handle_)); }

std::pair<std::unique_ptr<Conn>, errs::Error> Listener::Accept() {
  int lfd = static_cast<int>(handle_);
  for (;;) {
    if (closed_) return {nullptr, errs::Error("accept: listener closed")};
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (closed_) {
        close(fd);
        continue;
      }
      if (IntoReserve(fd)) {
        // The client learns at once instead of waiting in the queue.
        close(fd);
        return {nullptr, SysErr("accept", EMFILE)};
      }
      SetNoDelay(fd);
      return {std::make_unique<Conn>(fd), errs::Error()};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_) continue;
    return {nullptr, SysErr("accept", errno)};
  }
}

void Listener::Close() {
  closed_ = true;
  // Wakes a thread blocked in accept(); the descriptor is closed by the
  // destructor, so it cannot be reused under that thread.
  shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

errs::Error WidenListenQueue(int fd) {
  // listen() on a listening socket only changes the length of its queue.
  if (listen(fd, SOMAXCONN) != 0) return SysErr("listen", errno);
  return {};
}

std::pair<std::unique_ptr<Conn>, errs::Error> Dial(const std::string& host,
                                                   int port,
                                                   Deadline deadline) {
  std::string where = "dial tcp " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc =
      getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return {nullptr, errs::Error(where + ": " + gai_strerror(rc))};
  errs::Error last(where + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
               ai->ai_protocol);
    if (fd < 0) {
      last = SysErr(where + ": socket", errno);
      continue;
    }
    errs::Error err;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = SysErr(where, errno);
      } else if (!(err = WaitReady(fd, POLLOUT, deadline))) {
        int e = 0;
        socklen_t elen = sizeof e;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &elen);
        if (e != 0) err = SysErr(where, e);
      }
    }
    if (err) {
      close(fd);
      last = err;
      continue;
    }
    // Calls use MSG_DONTWAIT; the descriptor itself stays blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SetNoDelay(fd);
    freeaddrinfo(res);
    return {std::make_unique<Conn>(fd), errs::Error()};
  }
  freeaddrinfo(res);
  return {nullptr, last};
}

}  // namespace platform
