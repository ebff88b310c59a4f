// The reply cap of the HTTP client, against a loopback server that answers
// every POST with a body of a chosen size, streamed without buffering it.
#include "kv6api/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "kv6api/session.h"

namespace kv6api {
namespace {

// Answers each request on 127.0.0.1 with 200 and `size` bytes of 'x', one
// connection at a time, and counts the body bytes the socket took.
class BodyServer {
 public:
  explicit BodyServer(size_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/kelvora/api";
  }
  int port() const { return port_; }
  size_t Sent() const { return sent_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      answer(c);
      ::close(c);
    }
  }
  // Reads the request head and its body (Content-Length), then streams.
  void answer(int c) {
    std::string in;
    char buf[65536];
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t at = in.find("Content-Length: ");
    size_t want =
        at < head ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
    while (in.size() < head + 4 + want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(size_) + "\r\n\r\n";
    if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    std::string chunk(sizeof buf, 'x');
    for (size_t left = size_; left > 0;) {
      ssize_t n =
          ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client stopped reading and closed
      left -= static_cast<size_t>(n);
      sent_ += static_cast<size_t>(n);
    }
  }

  size_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// Largest resident size of this process so far, in bytes.
size_t PeakResident() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<size_t>(u.ru_maxrss) * 1024;
}

class HttpClientReplyCap : public ::testing::Test {
 protected:
  HttpClientReplyCap() { setenv("no_proxy", "127.0.0.1,localhost", 1); }
};

TEST_F(HttpClientReplyCap, BodiesUpToTheCapArriveWhole) {
  for (size_t size : {kMaxReplyBytes - 1, kMaxReplyBytes}) {
    SCOPED_TRACE(size);
    BodyServer server(size);
    HttpClient client(std::chrono::milliseconds(10000));
    auto [body, err] = client.Post(server.Url(), "application/json", "{}");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(body.size(), size);
    EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
  }
}

TEST_F(HttpClientReplyCap, OneByteOverIsRefused) {
  BodyServer server(kMaxReplyBytes + 1);
  HttpClient client(std::chrono::milliseconds(10000));
  auto [body, err] = client.Post(server.Url(), "application/json", "{}");
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(err.text(), "Post \"" + server.Url() +
                            "\": reply body larger than 16777216 bytes; "
                            "transfer stopped");
}

// A server streaming 100 MiB: the transfer stops at the cap, so neither the
// client's memory nor the bytes it takes from the socket come near 100 MiB,
// and the session reports the transport error like any other.
TEST_F(HttpClientReplyCap, HugeReplyIsStoppedWhileItArrives) {
  const size_t huge = size_t{100} << 20;
  BodyServer server(huge);
  auto sess = NewSession(false, "127.0.0.1", std::to_string(server.port()), "",
                         SessionOptions{std::chrono::milliseconds(10000)});
  size_t peakBefore = PeakResident();
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  auto [doc, err] = sess->GetDoc(pl);
  size_t grown = PeakResident() - peakBefore;

  EXPECT_NE(err.text().find("reply body larger than 16777216 bytes"),
            std::string::npos)
      << err.text();
  EXPECT_TRUE(doc->empty());
  // The cap's body plus its growth slack; a buffered reply needs 100 MiB.
  EXPECT_LT(grown, size_t{40} << 20);
  sess.reset();  // closes the connection, so the server's sends end
  EXPECT_LT(server.Sent(), huge / 2);
}

}  // namespace
}  // namespace kv6api
