// Password change against the reference server.
#include "kv6api/password.h"

#include <gtest/gtest.h>

#include "kv6api/kvdoc.h"
#include "kv6api/login.h"
#include "refserver/server_docs.h"
#include "test_server.h"

namespace kv6api {
namespace {

using refserver::Fault;

constexpr char kGetEmpty[] = "ADM_PA_Change_Password_Get_Empty";
constexpr char kChange[] = "ADM_PA_Change_Password";

class ChangePasswordTest : public kv6api_test::SignedInTest {
 protected:
  // Sign-in requests would otherwise stay in the log, so the checks on RequestedIds see only what
  // the password change sends; returning on a fatal failure skips that when the signed-in base
  // setup did not finish.
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    server_->ClearRequestLog();
  }
};

TEST_F(ChangePasswordTest, NewPasswordIsInForce) {
  // ChangeUserPassword returns an error that tests false on success; the server's stored password
  // is then checked directly.
  ASSERT_FALSE(kv6api::ChangeUserPassword(*session_, "N3w-pass.word"));
  EXPECT_EQ(server_->Password("gateway"), "N3w-pass.word");
  // The change takes exactly two requests, in this order: the empty form kGetEmpty, then the save
  // kChange.
  EXPECT_EQ(server_->RequestedIds(),
            (std::vector<std::string>{kGetEmpty, kChange}));
  // The filled document travels beside "params", which holds only the ID.
  auto pl = refserver::RequestParams(server_->RequestLog()[1].body).first;
  EXPECT_EQ(ezjson::GetMap(pl, {"params"}).first->size(), 1u);
  ezjson::Map doc = ezjson::GetMap(pl, {"Document"}).first;
  // Row 0 of the sent document carries the new password in its repeatPassword field.
  EXPECT_EQ(StrFieldFromDoc(0, "repeatPassword", doc).first, "N3w-pass.word");

  // A fresh session checks the result from outside: the old password is refused with the
  // bad-credentials kind, the new one is accepted.
  auto next = NewSession();
  errs::Error old =
      kv6api::Login(*next, "gateway", "S3cret-pass!", "", "").second;
  EXPECT_EQ(old.text(), "skjdfh: Invalid username or password supplied");
  EXPECT_EQ(old.kind(), errs::Kind::kBadCredentials);
  EXPECT_FALSE(kv6api::Login(*next, "gateway", "N3w-pass.word", "", "").second);
}

TEST_F(ChangePasswordTest, FailureTexts) {
  // A reply with neither a Success flag nor error text, so the expected failure text ends right
  // after "failed ".
  const std::string noSuccess = R"({"o":{"i":{"cmds":[{"o":{"i":{}}}]}}})";
  // An empty form that has only the repeatPassword column, so the saved document lacks the other
  // fields.
  const std::string onlyRepeat = refserver::ReplyBody(
      refserver::NewDoc({{"repeatPassword", "String", true}}, {{""}}));
  // Only a save request that got no readable answer leaves the outcome
  // open: the caller must then be ready for either password.
  constexpr auto kOther = errs::Kind::kOther;
  constexpr auto kUnknown = errs::Kind::kOutcomeUnknown;
  struct Case {
    Fault fault;
    // Matched as a prefix when it ends in a quote or ": " (see the check below), because the rest
    // of such texts varies.
    const char*
        error;  // whole text, or its beginning when it ends in '"' or ": "
    // How many requests the server saw: 1 means the failure stopped the change before the save was
    // sent.
    size_t requests;
    errs::Kind kind;
  } cases[] = {
      {Fault::Refuse(kGetEmpty, 1, ""),
       "yeoid: Unable to get ADM_PA_Change_Password_Get_Empty: ", 1, kOther},
      {Fault::CloseConnection(kGetEmpty, 1), "kfjuhe: Post \"", 1, kOther},
      {Fault::CloseConnection(kChange, 1), "jkljji6: Post \"", 2, kUnknown},
      {Fault::Raw(kChange, 1, "not json"), "jkljji6: ", 2, kUnknown},
      {Fault::Refuse(kChange, 1, "Too short"),
       "ksue8o: ADM_PA_Change_Password failed Too short", 2, kOther},
      {Fault::Refuse(kChange, 1, "jkljji6"),
       "ksue8o: ADM_PA_Change_Password failed jkljji6", 2, kOther},
      {Fault::Raw(kChange, 1, noSuccess),
       "ksue8o: ADM_PA_Change_Password failed ", 2, kOther},
      // The missing column is not reported; the server's answer decides.
      {Fault::Raw(kGetEmpty, 1, onlyRepeat),
       "ksue8o: ADM_PA_Change_Password failed New password is required", 2,
       kOther},
  };
  // Each case starts with no faults and an empty log, so the request count belongs to this case
  // alone; the last check shows that no failing case changed the password.
  for (const auto& c : cases) {
    server_->ClearFaults();
    server_->ClearRequestLog();
    server_->AddFault(c.fault);
    errs::Error err = kv6api::ChangeUserPassword(*session_, "N3w-pass.word");
    if (std::string(c.error).ends_with("\"") ||
        std::string(c.error).ends_with(": ")) {
      EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    EXPECT_EQ(err.kind(), c.kind) << err.text();
    EXPECT_EQ(server_->RequestedIds().size(), c.requests) << c.error;
    EXPECT_EQ(server_->Password("gateway"), "S3cret-pass!");
  }
}

// A session that never signed in fails on the first request, so the error names the Get_Empty
// step.
TEST_F(ChangePasswordTest, NeedsASignedInSession) {
  EXPECT_EQ(kv6api::ChangeUserPassword(*NewSession(), "x").text(),
            "yeoid: Unable to get ADM_PA_Change_Password_Get_Empty: Not "
            "signed in");
}

}  // namespace
}  // namespace kv6api
