// Session::Call over real HTTP against the reference server.
#include <gtest/gtest.h>

#include "test_server.h"

namespace kv6api {
namespace {

using refserver::Fault;
using std::chrono::milliseconds;

class CallTest : public kv6api_test::ServerTest {
 protected:
  void SetUp() override { StartServer(kv6api_test::BasicConfig()); }
  std::string UrlPrefix() const {
    return "Post \"http://127.0.0.1:" + std::to_string(port_) +
           "/kelvora/api\": ";
  }
};

TEST_F(CallTest, SendsPackedBodyAsJsonOverOneConnection) {
  auto s = NewSession();
  for (int i = 0; i < 3; ++i) {
    auto [doc, err] = s->Call(Request("SS_GetCurrentAuthStepDoc"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(ezjson::GetBool(doc, {"Success"}).first);
  }
  auto log = server_->RequestLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, Envelope(Request("SS_GetCurrentAuthStepDoc")));
  EXPECT_EQ(log[0].contentType, "application/json");
  // Kept alive: every request came over the same client port.
  EXPECT_EQ(log[1].remotePort, log[0].remotePort);
  EXPECT_EQ(log[2].remotePort, log[0].remotePort);
}

TEST_F(CallTest, CookiesStayWithTheirSession) {
  auto a = NewSession();
  auto b = NewSession();
  a->Call(Request("SS_GetCurrentAuthStepDoc"));  // server sets A's cookie
  a->Call(Request("HL7_Socket_Document_Empty"));
  b->Call(Request("HL7_Socket_Document_Empty"));
  b->Call(Request("SS_GetCurrentAuthStepDoc"));  // server sets B's cookie
  a->Call(Request("SS_Disconnect"));
  b->Call(Request("SS_Disconnect"));
  auto log = server_->RequestLog();
  ASSERT_EQ(log.size(), 6u);
  const std::string cookieA = log[1].cookie;
  const std::string cookieB = log[5].cookie;
  EXPECT_EQ(log[0].cookie, "");
  EXPECT_TRUE(cookieA.starts_with("KVSID=")) << cookieA;
  EXPECT_EQ(log[2].cookie, "");  // B has none before its server sets one
  EXPECT_EQ(log[3].cookie, "");
  EXPECT_EQ(log[4].cookie, cookieA);
  EXPECT_TRUE(cookieB.starts_with("KVSID=")) << cookieB;
  EXPECT_NE(cookieA, cookieB);
}

TEST_F(CallTest, Status500WithValidEnvelopeIsAnOrdinaryReply) {
  server_->AddFault(Fault::Http500("SS_GetCurrentAuthStepDoc", 1));
  auto [doc, err] = NewSession()->Call(Request("SS_GetCurrentAuthStepDoc"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(ezjson::GetBool(doc, {"Success"}).first);
  EXPECT_EQ(server_->RequestLog()[0].status, 500);
}

// The status of each reply is the last one's, not the worst seen; a request
// that got no reply has none.
TEST_F(CallTest, LastStatusIsThatOfTheLastReply) {
  auto s = NewSession();
  EXPECT_EQ(s->LastStatus(), 0);
  server_->AddFault(Fault::Http500("SS_GetCurrentAuthStepDoc", 2));
  for (int want : {200, 500, 200}) {
    ASSERT_FALSE(s->Call(Request("SS_GetCurrentAuthStepDoc")).second);
    EXPECT_EQ(s->LastStatus(), want);
  }
  // No server to answer at all.
  server_->Stop();
  EXPECT_TRUE(s->Call(Request("SS_GetCurrentAuthStepDoc")).second);
  EXPECT_EQ(s->LastStatus(), 0);
}

TEST_F(CallTest, RefusalIsNoError) {
  server_->AddFault(Fault::Refuse("", 0, "Busy"));
  auto [doc, err] = NewSession()->Call(Request("SS_GetCurrentAuthStepDoc"));
  ASSERT_FALSE(err);
  EXPECT_FALSE(ezjson::GetBool(doc, {"Success"}).first);
  EXPECT_EQ(ezjson::GetString(doc, {"documentError"}).first, "Busy");
}

TEST_F(CallTest, TransportFailuresReturnEmptyMapAndClientError) {
  struct Case {
    Fault fault;
    const char* why;  // part of the client's error text
    milliseconds timeout;
  } cases[] = {
      {Fault::CloseConnection("", 1), "transfer closed", milliseconds(20000)},
      // A server that never answers within the time-out. Last: on a slow
      // build the request it gives up on may reach the server only later,
      // and would take a fault set for a case after it.
      {Fault::Delay("", 1, milliseconds(60000)), "timed out",
       milliseconds(150)},
  };
  // The server starts its workers as it starts listening; one ordinary
  // reply first, so every case meets its fault and nothing else.
  ASSERT_FALSE(NewSession()->Call(Request("SS_GetCurrentAuthStepDoc")).second);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    server_->ClearFaults();
    server_->AddFault(c.fault);
    auto s = NewSession(c.timeout);
    auto [doc, err] = s->Call(Request("SS_GetCurrentAuthStepDoc"));
    ASSERT_TRUE(err) << c.why;
    EXPECT_TRUE(err.text().starts_with(UrlPrefix())) << err.text();
    EXPECT_NE(err.text().find(c.why), std::string::npos) << err.text();
    EXPECT_TRUE(doc->empty());
    if (c.timeout < milliseconds(10000)) continue;
    // The same session carries on with the next request.
    auto [next, nextErr] = s->Call(Request("SS_GetCurrentAuthStepDoc"));
    EXPECT_FALSE(nextErr) << nextErr.text();
  }
}

TEST_F(CallTest, NoServerListening) {
  server_->Stop();
  auto s = NewSession();
  auto [doc, err] = s->Call(Request("SS_GetCurrentAuthStepDoc"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with(UrlPrefix())) << err.text();
  EXPECT_TRUE(doc->empty());
  s->Logout();  // ignores the failure
}

TEST_F(CallTest, MalformedRepliesFailInUnpacking) {
  struct Case {
    const char* body;
    const char* error;  // a tag the text contains, or the whole text
  } cases[] = {
      {"{\"o\": {\"i\": {\"cmds\": [", "w75lxygi4w"},
      {R"({"o": {"i": {"cmds": [{"o": {"i": {}}}, {"o": {"i": {}}}]}}})",
       "cmds can only contain 1 element"},
  };
  for (const auto& c : cases) {
    server_->ClearFaults();
    server_->AddFault(Fault::Raw("", 0, c.body));
    testing::internal::CaptureStdout();
    auto [doc, err] = NewSession()->Call(Request("SS_Disconnect"));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    EXPECT_TRUE(doc->empty());
  }
}

}  // namespace
}  // namespace kv6api
