// The Windows HTTP client against loopback servers of the test's own: the
// reply cap, the time-out and a refused connection, with the texts callers
// and logs see.
#include <gtest/gtest.h>
#include <windows.h>
// Needs windows.h first.
#include <winhttp.h>

#include <chrono>
#include <string>

#include "body_server.h"
#include "kv6api/http_client.h"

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

// A refused certificate is reported with every check it failed, as the
// secure-failure notice gives them (Wine sends none: a real host shows it).
TEST(WinHttpClientTest, ARefusedCertificateNamesTheChecksItFailed) {
  struct Case {
    DWORD flags;
    std::string says;
  } cases[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "it is not from a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID |
           WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "it does not name this host; it has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       "its revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "it has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
       "it is not meant for a server"},
      {0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CertificateFailures(c.flags), c.says) << c.flags;
  }
}

}  // namespace
}  // namespace kv6api
