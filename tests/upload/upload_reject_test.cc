// Documents the server will not save: after rejectAfterPasses passes that
// refused the same file it moves to its port's rejected/ folder and the
// port goes on; no other failure ever rejects a file; the operator's resend
// brings rejected files back, and they are uploaded like spooled ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "upload/drain.h"
#include "upload/rejects.h"
#include "upload/uploader.h"
#include "upload_env.h"

namespace upload {
namespace {

using namespace upload_test;
using refserver::Fault;
using std::chrono::hours;
using std::chrono::milliseconds;

platform::Env* const env = platform::Env::Default();

class UploadReject : public UploaderTest {
 protected:
  void SetUp() override { StartServer(); }

  std::unique_ptr<Uploader> NewQuietUploader() {
    UploaderOptions opts;
    opts.period = hours(1);
    opts.account.session.timeout = kRequestTimeout;
    opts.onRejected = [this](const fs::path& file, const errs::Error& why) {
      rejected_.push_back(file.filename().string() + ": " + why.text());
    };
    return NewUploader(data_.path(), *settings_, opts);
  }
  fs::path PortDir() { return data_.path() / "port5932"; }

  std::vector<std::string> rejected_;
};

TEST(RejectAfterPassesSetting, AcceptsOneToAThousandAndRefusesTheRest) {
  struct Case {
    const char* json;  // the member as written in conninfo.json, or none
    int passes;
    const char* shown;  // how the error names the value; null: no error
  } cases[] = {
      {nullptr, 5, nullptr}, {"1", 1, nullptr},     {"1000", 1000, nullptr},
      {"0", 5, "0"},         {"-2", 5, "-2"},       {"1001", 5, "1001"},
      {"2.5", 5, "2.5"},     {"\"3\"", 5, "\"3\""}, {"[3]", 5, "an array"},
  };
  for (const auto& c : cases) {
    std::string text =
        c.json ? std::string("{\"rejectAfterPasses\": ") + c.json + "}" : "{}";
    SCOPED_TRACE(text);
    auto [m, decodeErr] = ezjson::Decode(text);
    ASSERT_FALSE(decodeErr) << decodeErr.text();
    auto [n, err] = rejectAfterPassesSetting(settings::Config(m));
    EXPECT_EQ(n, c.passes);
    if (c.shown) {
      EXPECT_EQ(err.text(),
                std::string("rejectAfterPasses in conninfo.json must be a "
                            "whole number from 1 to 1000, not ") +
                    c.shown + "; rejecting after 5 passes");
    } else {
      EXPECT_FALSE(err) << err.text();
    }
  }
}

// One session and several: the refused file blocks its port for two passes,
// is set aside at the second, and the messages behind it go on; a resend
// brings it back once the server takes it.
TEST_F(UploadReject, RefusedDocumentIsSetAsideAndResentOnRequest) {
  for (int sessions : {1, 4}) {
    SCOPED_TRACE("sessions " + std::to_string(sessions));
    fs::remove_all(PortDir());
    rejected_.clear();
    logs_.log->Clear();
    server_.reset();  // back to the first password
    StartServer();
    WriteSettings("\"rejectAfterPasses\": 2, \"uploadSessions\": " +
                  std::to_string(sessions));
    for (int msg = 1; msg <= 4; ++msg)
      Spool(5932, 1, msg, Hl7(100 * sessions + msg));
    server_->AddFault(Fault::RefuseFile("msg000000002", "Unknown patient"));
    const size_t before = 0;
    auto up = NewQuietUploader();

    up->RunPass();
    EXPECT_TRUE(fs::exists(Batch(5932, 1) / "msg000000002"));
    EXPECT_FALSE(fs::exists(PortDir() / "rejected"));
    EXPECT_TRUE(rejected_.empty());

    up->RunPass();
    const fs::path kept =
        PortDir() / "rejected" / "batch000000001" / "msg000000002";
    EXPECT_EQ(ReadFile(kept), Hl7(100 * sessions + 2));
    EXPECT_TRUE(Names(Batch(5932, 1)).empty());
    EXPECT_EQ(server_->StoredMessages().size() - before, 3u);
    EXPECT_EQ(rejected_, (std::vector<std::string>{
                             "msg000000002: kjtde: unable to save doc: "
                             "Unknown patient"}));
    auto lines = logs_.log->With("rjqdoc");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "rjqdoc The server refused " +
                                (Batch(5932, 1) / "msg000000002").string() +
                                " in 2 passes; moved to rejected: kjtde: "
                                "unable to save doc: Unknown patient - "
                                "control ID CTRL" +
                                std::to_string(100 * sessions + 2));
    // Each saved message has its delivery line, naming its control ID.
    EXPECT_THAT(logs_.log->With("dlvkid"),
                ::testing::Contains(::testing::HasSubstr(
                    "control ID CTRL" + std::to_string(100 * sessions + 1) +
                    ": the server saved it as msg000000001, ")));

    // Kept aside: later passes send nothing of it.
    server_->ClearRequestLog();
    up->RunPass();
    EXPECT_EQ(Count("HL7_Socket_Document_Add"), 0);
    EXPECT_TRUE(fs::exists(kept));

    // Resent while the server still refuses it: it goes back to rejected.
    auto [moved, err] = ResendRejected(env, data_.path());
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(moved, 1);
    const fs::path resent =
        PortDir() / "resend" / "batch000000001" / "msg000000002";
    EXPECT_TRUE(fs::exists(resent));
    EXPECT_EQ(logs_.log->With("rjqone"),
              (std::vector<std::string>{"rjqone Resending " + kept.string() +
                                        " control ID CTRL" +
                                        std::to_string(100 * sessions + 2) +
                                        ": moved to " + resent.string()}));
    logs_.log->Clear();
    up->RunPass();
    up->RunPass();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(rejected_.size(), 2u);

    // The cause mended: the resent file is saved and gone.
    server_->ClearFaults();
    std::tie(moved, err) = ResendRejected(env, data_.path());
    EXPECT_EQ(moved, 1);
    up->RunPass();
    EXPECT_EQ(server_->StoredMessages().size() - before, 4u);
    EXPECT_EQ(server_->StoredMessages().back().bytes, Hl7(100 * sessions + 2));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(Names(PortDir() / "resend").empty());
  }
}

// Names repeat once a spool was emptied: a name taken in rejected/ or
// resend/ never stops a move (nor so the port); the file goes to the next
// batch where its name is free, and both are kept.
TEST_F(UploadReject, ATakenNameIsKeptBesideTheOther) {
  WriteSettings("\"rejectAfterPasses\": 1");
  Spool(5932, 1, 1, Hl7(1));
  Spool(5932, 1, 2, Hl7(2));
  const fs::path rejected = PortDir() / "rejected";
  WriteFile(rejected / "batch000000001" / "msg000000001", "earlier 1");
  WriteFile(rejected / "batch000000002" / "msg000000001", "earlier 2");
  server_->AddFault(Fault::RefuseFile("msg000000001", "Unknown patient"));
  auto up = NewQuietUploader();
  up->RunPass();
  const fs::path kept = rejected / "batch000000003" / "msg000000001";
  EXPECT_EQ(ReadFile(kept), Hl7(1));
  EXPECT_EQ(StoredBytes(), std::multiset<std::string>{Hl7(2)});
  EXPECT_TRUE(Names(Batch(5932, 1)).empty());
  auto lines = logs_.log->With("rjqdoc");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "unable to save doc: Unknown patient - its name was taken there: kept "
      "as " +
      kept.string() + " - control ID CTRL1"))
      << lines[0];

  const fs::path resend = PortDir() / "resend";
  WriteFile(resend / "batch000000001" / "msg000000001", "waiting");
  auto [moved, err] = ResendRejected(env, data_.path());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(moved, 3);
  std::multiset<std::string> waiting;
  for (int b = 1; b <= 4; ++b) {
    char name[32];
    snprintf(name, sizeof name, "batch%09d", b);
    waiting.insert(ReadFile(resend / name / "msg000000001"));
  }
  EXPECT_EQ(waiting, (std::multiset<std::string>{"waiting", "earlier 1",
                                                 "earlier 2", Hl7(1)}));
  EXPECT_TRUE(Names(rejected).empty());
}

// Only the server's refusal of the document itself counts: a failed
// transport, a refusal that comes with a server error (5xx), a refused empty
// document or a refused sign-in leaves the file in the spool however often
// it happens.
TEST_F(UploadReject, NoOtherFailureEverRejectsAFile) {
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"connection lost at the save",
       Fault::CloseConnection("HL7_Socket_Document_Add", 0)},
      {"garbled reply to the save",
       Fault::Malformed("HL7_Socket_Document_Add", 0)},
      {"save refused with status 500",
       Fault::RefuseFile("msg000000001", "Internal error", 500)},
      {"save refused with status 503",
       Fault::RefuseFile("msg000000001", "Busy", 503)},
      {"empty document refused",
       Fault::Refuse("HL7_Socket_Document_Empty", 0, "Busy")},
      {"chunk refused", Fault::Refuse("FILE_Upload_Chunk", 0, "Busy")},
      {"sign-in refused", Fault::Refuse("", 0, "Invalid username")},
  };
  WriteSettings("\"rejectAfterPasses\": 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(PortDir());
    rejected_.clear();
    Spool(5932, 1, 1, Hl7(1));
    server_->ClearFaults();
    server_->AddFault(c.fault);
    auto up = NewQuietUploader();
    for (int pass = 0; pass < 3; ++pass) up->RunPass();
    EXPECT_TRUE(fs::exists(Batch(5932, 1) / "msg000000001"));
    EXPECT_FALSE(fs::exists(PortDir() / "rejected"));
    EXPECT_TRUE(rejected_.empty());
  }
}

}  // namespace
}  // namespace upload
