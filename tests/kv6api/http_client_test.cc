// The reply cap of the HTTP client, against a loopback server that answers
// every POST with a body of a chosen size, streamed without buffering it.
#include "kv6api/http_client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "body_server.h"
#include "kv6api/session.h"

namespace kv6api {
namespace {

using kv6api_test::BodyServer;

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
  auto [doc, err] = sess->Call(pl);
  size_t grown = PeakResident() - peakBefore;

  EXPECT_NE(err.text().find("reply body larger than 16777216 bytes"),
            std::string::npos)
      << err.text();
  EXPECT_TRUE(doc->empty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The cap's body plus its growth slack; a buffered reply needs 100 MiB.
  // (AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer
  // adds shadow memory to every page touched, so the figure says nothing
  // there; the bytes sent below still do.)
  EXPECT_LT(grown, size_t{40} << 20);
#else
  (void)grown;
#endif
  sess.reset();  // closes the connection, so the server's sends end
  EXPECT_LT(server.Sent(), huge / 2);
}

}  // namespace
}  // namespace kv6api
