// One message file submitted as one document against the reference server:
// the requests in order, and which failures are the server's refusal of the
// document.
#include "kv6api/document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kv6api/login.h"
#include "platform/env.h"
#include "test_server.h"
#include "test_util/temp_dir.h"

namespace kv6api {
namespace {

namespace fs = std::filesystem;
using refserver::Fault;

// Each test submits one small HL7 message file, named like a spool file, through the signed-in
// session and reads back what the reference server logged and stored.
class DocumentTest : public kv6api_test::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(file_, std::ios::binary) << "MSH|^~\\&|A|B\rPID|1\r";
    // Clears the log so that Requests() lists only what the submit itself sends, not anything
    // logged during the base setup.
    server_->ClearRequestLog();
  }

  std::vector<std::string> Requests() {
    std::vector<std::string> ids;
    for (const auto& r : server_->RequestLog()) ids.push_back(r.documentId);
    return ids;
  }

  test_util::TempDir tmp_{"kv6api_document"};
  // The name "000000007" is what the server must store the document under, and the name RefuseFile
  // faults target.
  fs::path file_ = tmp_.path() / "000000007";
};

TEST_F(DocumentTest, SavedUnderTheFileName) {
  // Prefilled with stale text so the check below shows the submit replaces it with the file's
  // bytes rather than appending to or keeping it.
  std::string head = "left from an earlier file";
  ASSERT_FALSE(
      SubmitDocument(*session_, platform::Env::Default(), file_, &head));
  EXPECT_EQ(head, "MSH|^~\\&|A|B\rPID|1\r");  // as uploaded, read once
  // The order is fixed: an empty document is obtained first, then the bytes go up in one chunk,
  // then the document is saved.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"HL7_Socket_Document_Empty",
                                                  "FILE_Upload_Chunk",
                                                  "HL7_Socket_Document_Add"}));
  auto stored = server_->StoredMessages().back();
  EXPECT_EQ(stored.name, "000000007");
  EXPECT_EQ(stored.bytes, "MSH|^~\\&|A|B\rPID|1\r");
}

TEST_F(DocumentTest, OnlyARefusedSaveIsARefusal) {
  struct Case {
    const char* what;
    Fault fault;
    std::string text;  // the error's text, up to its end or to "..."
    bool refused;
  } cases[] = {
      {"empty document refused",
       Fault::Refuse("HL7_Socket_Document_Empty", 1, "Busy"),
       "dkjfh: unable to get empty doc. Busy", false},
      {"empty document lost",
       Fault::CloseConnection("HL7_Socket_Document_Empty", 1), "sdjfje: ...",
       false},
      {"chunk refused", Fault::Refuse("FILE_Upload_Chunk", 1, "Full"),
       "4erjjd: Unable to upload file. dkjhf: unable to upload chunk.", false},
      {"save lost", Fault::CloseConnection("HL7_Socket_Document_Add", 1),
       "gfjy: ...", false},
      {"save refused", Fault::RefuseFile("000000007", "Bad message"),
       "kjtde: unable to save doc: Bad message", true},
      {"save refused with 422", Fault::RefuseFile("000000007", "Bad", 422),
       "kjtde: unable to save doc: Bad", true},
      {"save refused with 500", Fault::RefuseFile("000000007", "Bad", 500),
       "kjtde: unable to save doc: Bad", false},
      {"save refused with 503", Fault::RefuseFile("000000007", "Bad", 503),
       "kjtde: unable to save doc: Bad", false},
  };
  for (const auto& c : cases) {
    // Cleared on every pass so that only this case's single fault is active.
    server_->ClearFaults();
    server_->AddFault(c.fault);
    std::string head = "left from an earlier file";
    errs::Error err =
        SubmitDocument(*session_, platform::Env::Default(), file_, &head);
    ASSERT_TRUE(err) << c.what;
    // Before the upload nothing of the file was read.
    EXPECT_EQ(head.empty(), std::string(c.what).starts_with("empty document"))
        << c.what;
    // "..." marks a prefix match: "gfjy: ..." only requires the text to begin with "gfjy: ".
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(err.text().starts_with(c.text.substr(0, c.text.size() - 3)))
          << c.what << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.text) << c.what;
    }
    // Only the save step's refusal with the default status or 422 is kRefused; with 500 or 503, or
    // at an earlier step, it is not.
    EXPECT_EQ(err.kind() == errs::Kind::kRefused, c.refused) << c.what;
  }
  // No case, not even a refused save, leaves a stored message.
  EXPECT_TRUE(server_->StoredMessages().empty());
}

}  // namespace
}  // namespace kv6api
