// Request and reply envelopes, the API address and the session dump.
#include <gtest/gtest.h>

#include <algorithm>

#include "kv6api/session.h"
#include "test_server.h"

namespace kv6api {
namespace {

ezjson::Map SignInRequest() {
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  ezjson::SetString(pl, "SS_GetCurrentAuthStepDoc",
                    {"params", "requestedDocumentID"});
  return pl;
}

TEST(Envelope, FirstSignInRequestIsExactlyThisText) {
  EXPECT_EQ(Envelope(SignInRequest()),
            "{\n"
            "\t\"o\": {\n"
            "\t\t\"i\": {\n"
            "\t\t\t\"T\\u003e\": \"jParameterList\",\n"
            "\t\t\t\"params\": {\n"
            "\t\t\t\t\"requestedDocumentID\": \"SS_GetCurrentAuthStepDoc\"\n"
            "\t\t\t}\n"
            "\t\t}\n"
            "\t}\n"
            "}");
}

// "Document" is inserted into the payload last, yet it must appear before the type tag, and the
// tag must appear before "params".
TEST(Envelope, DocumentComesBeforeTypeTagAndParams) {
  ezjson::Map pl = SignInRequest();
  ezjson::Map doc;
  (*doc)["Success"] = true;
  (*pl)["Document"] = doc;
  std::string body = Envelope(pl);
  size_t document = body.find("\"Document\"");
  size_t tag = body.find("\"T\\u003e\": \"jParameterList\"");
  size_t params = body.find("\"params\"");
  ASSERT_NE(document, std::string::npos);
  EXPECT_LT(document, tag);
  EXPECT_LT(tag, params);
}

// The document sits at o.i.cmds[0].o.i; the unrelated top-level "x" key must not disturb the
// lookup.
TEST(OpenEnvelope, ReturnsTheOneDocument) {
  auto [doc, err] = OpenEnvelope(
      R"({"x": 1, "o": {"i": {"cmds": [{"o": {"i": {"Success": true,
          "documentError": "none"}}}]}}})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(ezjson::GetBool(doc, {"Success"}).first);
  EXPECT_EQ(ezjson::GetString(doc, {"documentError"}).first, "none");
}

// Each case checks the error, checks whether the error reached the log, and checks that nothing
// was written straight to standard output.
TEST(OpenEnvelope, BadEnvelopesFail) {
  struct Case {
    const char* body;
    // An error text with a space in it is compared whole; a text without a space is a tag that
    // HasToken must find in the error.
    const char* error;  // whole text, or a tag the text contains
    bool printed;       // one line on standard output
  } cases[] = {
      {"not json", "w75lxygi4w", true},
      {"[1, 2]", "w75lxygi4w", true},
      {R"({"o": {"i": {}}})", "y0ezzo", true},
      {R"({"o": {"i": {"cmds": [1]}}})", "ggxsfh", true},
      {R"({"o": {"i": {"cmds": []}}})", "cmds can only contain 1 element",
       false},
      {R"({"o": {"i": {"cmds": [{"o": {"i": {}}}, {"o": {"i": {}}}]}}})",
       "cmds can only contain 1 element", false},
      {R"({"o": {"i": {"cmds": [{"x": {}}]}}})", "d2v0h1", false},
      {R"({"o": {"i": {"cmds": [{"o": {"i": "doc"}}]}}})", "j3tprh", false},
  };
  for (const auto& c : cases) {
    // LogCapture gathers only this case's logger lines, and the stdout capture shows that the
    // printed cases go through the logger rather than straight to standard output.
    kv6api_test::LogCapture log;
    testing::internal::CaptureStdout();
    auto [doc, err] = OpenEnvelope(c.body);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << c.body;  // through the logger only
    ASSERT_TRUE(err) << c.body;
    // The space test picks whole-text comparison, and those cases must also return an empty
    // document.
    if (std::string(c.error).find(' ') != std::string::npos) {
      EXPECT_EQ(err.text(), c.error);
      EXPECT_TRUE(doc->empty()) << c.body;
    } else {
      EXPECT_TRUE(errs::HasToken(err, c.error)) << err.text();
    }
    if (c.printed) {
      ASSERT_EQ(log.RawLines().size(), 1u) << c.body;
      // One entry, one line: the error's inner line breaks are blanks.
      std::string oneLine = err.text();
      std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
      EXPECT_TRUE(log.RawLines()[0].ends_with(" " + oneLine + "\n"))
          << log.RawLines()[0];
      EXPECT_TRUE(doc->empty()) << c.body;
    } else {
      EXPECT_TRUE(log.RawLines().empty()) << c.body;
    }
  }
}

// An empty port falls back to 8080 and an empty prefix to "kelvora". With TLS, port 8080 or an
// empty port is left out of the URL, while 443 is kept. Without TLS the port is always written,
// even 80.
TEST(ApiUrl, SchemePortAndPrefix) {
  struct Case {
    bool tls;
    const char* port;
    const char* prefix;
    const char* url;
  } cases[] = {
      {false, "", "", "http://kv.example:8080/kelvora/api"},
      {false, "80", "x", "http://kv.example:80/x/api"},
      {true, "8080", "", "https://kv.example/kelvora/api"},
      {true, "", "", "https://kv.example/kelvora/api"},  // empty means 8080
      {true, "8443", "api2", "https://kv.example:8443/api2/api"},
      {true, "443", "", "https://kv.example:443/kelvora/api"},
  };
  for (const auto& c : cases) {
    Session s(c.tls, "kv.example", c.port, c.prefix);
    EXPECT_EQ(s.ApiUrl(), c.url);
  }
}

}  // namespace
}  // namespace kv6api
