// The bodies of the API requests, exactly as the server receives them.
#include "kv6api/request.h"

#include <gtest/gtest.h>

#include <string>

#include "kv6api/envelope.h"

namespace kv6api {
namespace {

// A one-key map, so the nested document stays a few lines long in the expected bodies below.
ezjson::Map SmallDoc() {
  ezjson::Map doc;
  (*doc)["Success"] = true;
  return doc;
}

TEST(Request, BodiesAreExactlyThisText) {
  struct Case {
    const char* what;
    // WithDocument places Document beside params, next to "T>", while With("Document", ...) nests
    // it inside params; the last two cases pin down that difference.
    Request request;
    std::string body;
  } cases[] = {
      {"plain", Request("SS_Disconnect"),
       "{\n\t\"o\": {\n\t\t\"i\": {\n"
       "\t\t\t\"T\\u003e\": \"jParameterList\",\n"
       "\t\t\t\"params\": {\n"
       "\t\t\t\t\"requestedDocumentID\": \"SS_Disconnect\"\n"
       "\t\t\t}\n\t\t}\n\t}\n}"},
      {"parameters",
       Request("SS_SaveCurrentAuthStepDoc")
           .With("RecordPK", "tok")
           .With("DomainPK", "D-1"),
       "{\n\t\"o\": {\n\t\t\"i\": {\n"
       "\t\t\t\"T\\u003e\": \"jParameterList\",\n"
       "\t\t\t\"params\": {\n"
       "\t\t\t\t\"DomainPK\": \"D-1\",\n"
       "\t\t\t\t\"RecordPK\": \"tok\",\n"
       "\t\t\t\t\"requestedDocumentID\": \"SS_SaveCurrentAuthStepDoc\"\n"
       "\t\t\t}\n\t\t}\n\t}\n}"},
      {"document beside params",
       Request("HL7_Socket_Document_Add").WithDocument(SmallDoc()),
       "{\n\t\"o\": {\n\t\t\"i\": {\n"
       "\t\t\t\"Document\": {\n"
       "\t\t\t\t\"Success\": true\n"
       "\t\t\t},\n"
       "\t\t\t\"T\\u003e\": \"jParameterList\",\n"
       "\t\t\t\"params\": {\n"
       "\t\t\t\t\"requestedDocumentID\": \"HL7_Socket_Document_Add\"\n"
       "\t\t\t}\n\t\t}\n\t}\n}"},
      {"document inside params",
       Request("FILE_Upload_Chunk")
           .With("sessionToken", "redacted")
           .With("Document", SmallDoc()),
       "{\n\t\"o\": {\n\t\t\"i\": {\n"
       "\t\t\t\"T\\u003e\": \"jParameterList\",\n"
       "\t\t\t\"params\": {\n"
       "\t\t\t\t\"Document\": {\n"
       "\t\t\t\t\t\"Success\": true\n"
       "\t\t\t\t},\n"
       "\t\t\t\t\"requestedDocumentID\": \"FILE_Upload_Chunk\",\n"
       "\t\t\t\t\"sessionToken\": \"redacted\"\n"
       "\t\t\t}\n\t\t}\n\t}\n}"},
  };
  // The case name is printed on a mismatch to tell the cases apart.
  for (const auto& c : cases) {
    EXPECT_EQ(Envelope(c.request), c.body) << c.what;
  }
}

TEST(Request, LaterValueForAKeyReplacesTheEarlier) {
  Request r("X");
  // Both calls change r itself; the second value for the same key replaces the first rather than
  // adding a duplicate entry.
  r.With("RecordPK", "a").With("RecordPK", "b");
  EXPECT_EQ(ezjson::GetString(r.ParamList(), {"params", "RecordPK"}).first,
            "b");
}

}  // namespace
}  // namespace kv6api
