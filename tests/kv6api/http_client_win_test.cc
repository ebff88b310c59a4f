// The Windows HTTP client against loopback servers of the test's own: the
// reply cap, the time-out, a refused connection, with the texts callers and
// logs see, and one kept-alive connection for a series of requests; the
// certificate texts and the answer to a client-certificate request, which
// need a TLS server the test host cannot offer WinHTTP, as functions.
// winhttp.h needs the Windows headers before it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "body_server.h"
#include "kv6api/http_client.h"
#include "kv6api/winhttp_steps.h"

namespace kv6api {
namespace {

using kv6api_test::BodyServer;
using std::chrono::milliseconds;

TEST(WinHttpClientTest, BodiesUpToTheCapArriveWhole) {
  for (size_t size : {size_t{0}, kMaxReplyBytes - 1, kMaxReplyBytes}) {
    SCOPED_TRACE(size);
    BodyServer server(size);
    HttpClient client(milliseconds(10000));
    auto [body, err] = client.Post(server.Url(), "application/json", "{}");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(client.LastStatus(), 200);
    EXPECT_EQ(body.size(), size);
    EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
  }
}

TEST(WinHttpClientTest, OneByteOverTheCapIsRefused) {
  BodyServer server(kMaxReplyBytes + 1);
  HttpClient client(milliseconds(10000));
  auto [body, err] = client.Post(server.Url(), "application/json", "{}");
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(err.text(), "Post \"" + server.Url() +
                            "\": reply body larger than 16777216 bytes; "
                            "transfer stopped");
}

// The deadline covers the wait for the reply, named like the Linux
// client's: "Operation timed out after N milliseconds ...".
TEST(WinHttpClientTest, SilentServerTimesOut) {
  BodyServer server(BodyServer::kSilent);
  HttpClient client(milliseconds(300));
  auto [body, err] = client.Post(server.Url(), "application/json", "{}");
  ASSERT_TRUE(err);
  EXPECT_TRUE(body.empty());
  const std::string prefix =
      "Post \"" + server.Url() + "\": Operation timed out after ";
  ASSERT_EQ(err.text().rfind(prefix, 0), 0u) << err.text();
  EXPECT_GE(std::stol(err.text().substr(prefix.size())), 300) << err.text();
}

// A client is reusable after a failure: the next request goes through.
TEST(WinHttpClientTest, ClientWorksAgainAfterAnError) {
  BodyServer over(kMaxReplyBytes + 1);
  BodyServer small(5);
  HttpClient client(milliseconds(10000));
  ASSERT_TRUE(client.Post(over.Url(), "application/json", "{}").second);
  auto [body, err] = client.Post(small.Url(), "application/json", "{}");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(body, "xxxxx");
}

TEST(WinHttpClientTest, BadAddressesAreErrors) {
  // A port that was just free: nothing listens there.
  int freePort = BodyServer(0).port();
  struct Case {
    std::string url;
    std::string says;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(freePort) + "/kelvora/api",
       "could not connect to the server"},
      {"ftp://127.0.0.1/kelvora/api", "scheme is not http or https"},
      {"not a url", ""},  // Windows names no one reason for it
  };
  HttpClient client(milliseconds(10000));
  for (const auto& c : cases) {
    auto [body, err] = client.Post(c.url, "application/json", "{}");
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(err.text().rfind("Post \"" + c.url + "\": ", 0), 0u)
        << err.text();
    EXPECT_NE(err.text().find(c.says), std::string::npos) << err.text();
    EXPECT_EQ(client.LastStatus(), 0);  // no reply came
  }
}

// A loopback HTTP/1.1 server that keeps every connection open, answers each
// POST with "ok", and counts the connections it accepted and the requests
// (head and whole body) it read.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~KeepAliveServer() {
    stopping_ = true;
    ::closesocket(fd_);  // wakes accept
    accepter_.join();
    for (auto& t : serving_) t.join();
    for (SOCKET c : clients_) ::closesocket(c);
    ::WSACleanup();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/kelvora/api";
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(clients_.size());
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  void Accept() {
    for (;;) {
      SOCKET c = ::accept(fd_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      serving_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Appends what the client sent next; false once it closed or the server
  // stops. The client keeps idle connections open for a while, so waits
  // are short and the stop is checked between them.
  bool Read(SOCKET c, std::string& in) {
    char buf[4096];
    while (!stopping_) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || ::WSAGetLastError() != WSAETIMEDOUT) return false;
    }
    return false;
  }
  void Serve(SOCKET c) {
    DWORD ms = 100;
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms),
                 sizeof ms);
    std::string in;
    for (;;) {
      size_t head;
      while ((head = in.find("\r\n\r\n")) == std::string::npos) {
        if (!Read(c, in)) return;
      }
      size_t at = in.find("Content-Length: ");
      size_t want =
          at < head ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
      while (in.size() < head + 4 + want) {
        if (!Read(c, in)) return;
      }
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(in.substr(head + 4, want));
      }
      in.erase(0, head + 4 + want);
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::send(c, reply, sizeof reply - 1, 0) < 0) return;
    }
  }

  SOCKET fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<SOCKET> clients_;
  std::vector<std::thread> serving_;
  std::vector<std::string> bodies_;
};

// Requests to one server share one kept-alive connection, and each body
// arrives whole with its request.
TEST(WinHttpClientTest, RequestsToOneServerShareOneConnection) {
  KeepAliveServer server;
  HttpClient client(milliseconds(10000));
  for (int i = 0; i < 5; ++i) {
    std::string body = "{\"n\": " + std::to_string(i) + "}";
    auto [reply, err] = client.Post(server.Url(), "application/json", body);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(reply, "ok");
  }
  EXPECT_EQ(server.Connections(), 1);
  auto bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[4], "{\"n\": 4}");

  // Another server gets its own connection; the client still works.
  KeepAliveServer other;
  ASSERT_FALSE(client.Post(other.Url(), "application/json", "{}").second);
  ASSERT_FALSE(client.Post(server.Url(), "application/json", "{}").second);
  EXPECT_EQ(other.Connections(), 1);
}

TEST(WinHttpClientTest, FailedCertificateChecksAreNamed) {
  struct Case {
    uint32_t flags;
    std::string text;
  } cases[] = {
      {0, ""},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "it has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       "its revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "it is not from a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
       "it does not name this host"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "it has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
       "it is not meant for a server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "it is not valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
       "the TLS channel failed"},
      // Several at once, in a fixed order whatever the bits.
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
           WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
       "it does not name this host, it has expired or is not yet valid"},
      // A check this build does not know is still reported.
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | 0x100,
       "it is not from a trusted authority, other checks (flags 0x100)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CertificateFailureText(c.flags), c.text) << c.flags;
  }
}

// A server that asks for a client certificate is answered with none and
// the request sent once more; every other outcome is the send's own.
TEST(WinHttpClientTest, ClientCertificateRequestIsAnsweredWithNone) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sends;  // what each send returns, in turn
    bool answerWorks;
    int wantSends;
    int wantAnswers;
    uint32_t want;
  } cases[] = {
      {"sent", {0}, true, 1, 0, 0},
      {"other error",
       {ERROR_WINHTTP_CANNOT_CONNECT},
       true,
       1,
       0,
       ERROR_WINHTTP_CANNOT_CONNECT},
      {"asked, then sent",
       {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, 0},
       true,
       2,
       1,
       0},
      {"asked, then refused",
       {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, ERROR_WINHTTP_SECURE_FAILURE},
       true,
       2,
       1,
       ERROR_WINHTTP_SECURE_FAILURE},
      // A server that insists gets one answer, not a loop.
      {"asked twice",
       {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED,
        ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, 0},
       true,
       2,
       1,
       ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED},
      {"answer refused",
       {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, 0},
       false,
       1,
       1,
       ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sends = 0, answers = 0;
    uint32_t got =
        SendAnsweringCertificateRequests([&] { return c.sends[sends++]; },
                                         [&] {
                                           ++answers;
                                           return c.answerWorks;
                                         });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sends, c.wantSends);
    EXPECT_EQ(answers, c.wantAnswers);
  }
}

}  // namespace
}  // namespace kv6api
