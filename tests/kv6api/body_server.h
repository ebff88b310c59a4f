// A loopback HTTP server for the HTTP client's tests, over POSIX sockets or
// Winsock: it answers each POST with 200 and a body of a chosen size,
// streamed without buffering it, and counts the body bytes the socket took;
// or (kSilent) it accepts and reads but never answers.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace kv6api_test {

class BodyServer {
 public:
  static constexpr size_t kSilent = static_cast<size_t>(-1);

  explicit BodyServer(size_t size) : size_(size) {
#ifdef _WIN32
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BodyServer() {
    stopping_ = true;
#ifdef _WIN32
    ::closesocket(fd_);  // wakes accept
    if (thread_.joinable()) thread_.join();
    ::WSACleanup();
#else
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
#endif
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/kelvora/api";
  }
  int port() const { return port_; }
  size_t Sent() const { return sent_; }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr int kNoSignal = 0;
  static void Close(Socket s) { ::closesocket(s); }
  static bool Valid(Socket s) { return s != INVALID_SOCKET; }
  static void WaitAtMost200Ms(Socket s) {
    DWORD ms = 200;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms),
                 sizeof ms);
  }
  static bool TimedOut() { return ::WSAGetLastError() == WSAETIMEDOUT; }
#else
  using Socket = int;
  static constexpr int kNoSignal = MSG_NOSIGNAL;
  static void Close(Socket s) { ::close(s); }
  static bool Valid(Socket s) { return s >= 0; }
  static void WaitAtMost200Ms(Socket s) {
    timeval tv{0, 200000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  static bool TimedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif

  void Serve() {
    for (;;) {
      Socket c = ::accept(fd_, nullptr, nullptr);
      if (!Valid(c)) return;
      Answer(c);
      Close(c);
    }
  }
  // Reads the request head and its body (Content-Length), then streams; a
  // silent server keeps reading until the client gives up or the test ends.
  void Answer(Socket c) {
    std::string in;
    char buf[65536];
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      int n = static_cast<int>(::recv(c, buf, sizeof buf, 0));
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    if (size_ == kSilent) {
      WaitAtMost200Ms(c);
      while (!stopping_) {
        int n = static_cast<int>(::recv(c, buf, sizeof buf, 0));
        if (n == 0 || (n < 0 && !TimedOut())) return;
      }
      return;
    }
    size_t at = in.find("Content-Length: ");
    size_t want =
        at < head ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
    while (in.size() < head + 4 + want) {
      int n = static_cast<int>(::recv(c, buf, sizeof buf, 0));
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(size_) + "\r\n\r\n";
    if (::send(c, reply.data(), static_cast<int>(reply.size()), kNoSignal) <
        0) {
      return;
    }
    std::string chunk(sizeof buf, 'x');
    for (size_t left = size_; left > 0;) {
      int n = static_cast<int>(
          ::send(c, chunk.data(),
                 static_cast<int>(std::min(left, chunk.size())), kNoSignal));
      if (n <= 0) return;  // the client stopped reading and closed
      left -= static_cast<size_t>(n);
      sent_ += static_cast<size_t>(n);
    }
  }

  size_t size_;
  Socket fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

}  // namespace kv6api_test
