// A loopback HTTP server over Winsock for the Windows client's tests: it
// answers each POST with 200 and a body of a chosen size streamed without
// buffering it, or (silent) accepts and reads but never answers.
#pragma once

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace kv6api_test {

class BodyServer {
 public:
  static constexpr size_t kSilent = static_cast<size_t>(-1);

  explicit BodyServer(size_t size) : size_(size) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << ::WSAGetLastError();
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BodyServer() {
    stopping_ = true;
    ::closesocket(fd_);  // wakes accept
    if (thread_.joinable()) thread_.join();
    ::WSACleanup();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/kelvora/api";
  }
  int port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      SOCKET c = ::accept(fd_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      Answer(c);
      ::closesocket(c);
    }
  }
  // Reads the request head and its body (Content-Length), then streams; a
  // silent server keeps reading until the client gives up or the test ends.
  void Answer(SOCKET c) {
    std::string in;
    char buf[65536];
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    if (size_ == kSilent) {
      DWORD ms = 200;
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms),
                   sizeof ms);
      while (!stopping_) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && ::WSAGetLastError() != WSAETIMEDOUT)) return;
      }
      return;
    }
    size_t at = in.find("Content-Length: ");
    size_t want =
        at < head ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
    while (in.size() < head + 4 + want) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(size_) + "\r\n\r\n";
    if (::send(c, reply.data(), static_cast<int>(reply.size()), 0) < 0) return;
    std::string chunk(sizeof buf, 'x');
    for (size_t left = size_; left > 0;) {
      int n = ::send(c, chunk.data(),
                     static_cast<int>(std::min(left, chunk.size())), 0);
      if (n <= 0) return;  // the client stopped reading and closed
      left -= static_cast<size_t>(n);
    }
  }

  size_t size_;
  SOCKET fd_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kv6api_test
