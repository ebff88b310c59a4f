// The Windows client against the reference server running on Linux: the
// sign-in (whose later steps need the cookie the server set), a second
// session that shares no cookies with the first, and a chunked upload.
// run_with_refserver.sh starts the server and passes its port in
// KV_REFSERVER_PORT; the script checks the stored message afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kv6api/file.h"
#include "kv6api/kvdoc.h"
#include "kv6api/login.h"
#include "kv6api/session.h"
#include "platform/env.h"

namespace kv6api {
namespace {

ezjson::Map Request(const std::string& documentId) {
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  ezjson::SetString(pl, documentId, {"params", "requestedDocumentID"});
  return pl;
}

class RefserverWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("KV_REFSERVER_PORT");
    if (port == nullptr || *port == '\0') {
      GTEST_SKIP() << "KV_REFSERVER_PORT is not set (run_with_refserver.sh)";
    }
    port_ = port;
  }
  std::unique_ptr<Session> Open() {
    return NewSession(false, "127.0.0.1", port_, "");
  }
  std::string port_;
};

TEST_F(RefserverWinTest, SignInUploadAndSave) {
  auto s = Open();
  errs::Error err = kv6api::Login(*s, "gateway", "Start-123!", "", "").second;
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s->DomainPK, "D-North");

  // Cookies belong to one session: a new one is not signed in.
  auto other = Open();
  auto [refused, refusedErr] =
      other->Call(Request("HL7_Socket_Document_Empty"));
  ASSERT_FALSE(refusedErr) << refusedErr.text();
  EXPECT_FALSE(ezjson::GetBool(refused, {"Success"}).first);
  EXPECT_EQ(ezjson::GetString(refused, {"documentError"}).first,
            "Not signed in");

  auto [doc, docErr] = s->Call(Request("HL7_Socket_Document_Empty"));
  ASSERT_FALSE(docErr) << docErr.text();
  std::string token = StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
  ASSERT_FALSE(token.empty());

  // Three chunks; the script expects these bytes under the name below.
  auto path = std::filesystem::temp_directory_path() / "kv_win_upload.hl7";
  std::string bytes(2 * 204800 + 10, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('A' + i % 26);
  }
  std::ofstream(path, std::ios::binary) << bytes;
  err = kv6api::UploadFile(*s, platform::Env::Default(), path, token);
  std::filesystem::remove(path);
  ASSERT_FALSE(err) << err.text();

  SetFieldValForDoc(doc, 0, "hl7_dc_name", "win-upload");
  ezjson::Map pl = Request("HL7_Socket_Document_Add");
  (*pl)["Document"] = doc;
  auto [saved, saveErr] = s->Call(pl);
  ASSERT_FALSE(saveErr) << saveErr.text();
  EXPECT_TRUE(ezjson::GetBool(saved, {"Success"}).first)
      << ezjson::GetString(saved, {"documentError"}).first;
  s->Logout();
}

}  // namespace
}  // namespace kv6api
