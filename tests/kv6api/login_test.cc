// The sign-in conversation against the reference server.
#include "kv6api/login.h"

#include <gtest/gtest.h>

#include <string_view>

#include "kv6api/kvdoc.h"
#include "kv6api/otp.h"
#include "refserver/server_docs.h"
#include "test_server.h"
#include "test_util/fake_clock_env.h"

namespace kv6api {
namespace {

using refserver::Fault;

constexpr char kUser[] = "gateway";
constexpr char kPassword[] = "S3cret-pass!";
constexpr char kSecret[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
constexpr char kGet[] = "SS_GetCurrentAuthStepDoc";
constexpr char kSave[] = "SS_SaveCurrentAuthStepDoc";

enum class Steps { kPlain, kSecondFactor, kDomain, kBoth };

refserver::Config ConfigFor(Steps steps) {
  refserver::Config c = kv6api_test::BasicConfig();
  if (steps == Steps::kSecondFactor || steps == Steps::kBoth) {
    c.accounts[0].totpSecret = kSecret;
  }
  c.askDomain = steps == Steps::kDomain || steps == Steps::kBoth;
  return c;
}

// A reply envelope around a step document with the given columns and row.
std::string StepReply(std::vector<refserver::ColumnSpec> cols,
                      refserver::Row row, const char* nextStep) {
  ezjson::Map doc = refserver::NewDoc(cols, {row});
  if (nextStep) ezjson::SetString(doc, nextStep, {"CustomObject", "NextStep"});
  return refserver::ReplyBody(doc);
}

// Of all the ways a sign-in fails only a refused user name or password has
// a kind of its own: the refusal text, or the password step refused with
// the server's words. A lost connection is no verdict on the credentials.
errs::Kind KindOf(std::string_view error) {
  constexpr std::string_view kPasswordStep = "skjgfd: Next doc error: ";
  bool refused =
      error.starts_with("skjdfh: ") ||
      (error.starts_with(kPasswordStep) && error.size() > kPasswordStep.size());
  return refused ? errs::Kind::kBadCredentials : errs::Kind::kOther;
}

class LoginTest : public kv6api_test::ServerTest {
 protected:
  void Start(Steps steps) { StartServer(ConfigFor(steps)); }

  ezjson::Map Params(size_t request) {
    auto log = server_->RequestLog();
    EXPECT_LT(request, log.size());
    if (request >= log.size()) return ezjson::Map();
    return refserver::RequestParams(log[request].body).first;
  }
};

TEST_F(LoginTest, PasswordAnsweredWithLoginStepGoesStraightToTheEnd) {
  Start(Steps::kPlain);
  auto s = NewSession();
  errs::Error err = kv6api::Login(*s, kUser, kPassword, "ignored", "").second;
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(server_->RequestedIds(),
            (std::vector<std::string>{kGet, kSave, kGet, kSave, kGet}));
  EXPECT_EQ(s->Token, "redacted");
  EXPECT_EQ(s->User, kUser);
  EXPECT_EQ(s->DomainPK, "D-North");
  EXPECT_EQ(s->DomainName, "North Clinic");
  EXPECT_EQ(s->Version, "refserver 1.0");
}

TEST_F(LoginTest, SecondFactorThenDomainInThisOrder) {
  Start(Steps::kBoth);
  auto s = NewSession();
  errs::Error err =
      kv6api::Login(*s, kUser, kPassword, "SOUTH", kSecret).second;
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(server_->RequestedIds(),
            (std::vector<std::string>{kGet, kSave, kGet, kSave, kGet, kSave,
                                      kGet, kSave, kGet}));
  EXPECT_EQ(s->DomainPK, "D-South");
  EXPECT_EQ(s->DomainName, "South Hospital");

  // The first request carries no record key, every later one the token the
  // server issued; the domain save carries the key lower-cased, no document.
  EXPECT_FALSE(
      ezjson::GetString(Params(0), {"params", "RecordPK"}).second.ok());
  std::string recordPK =
      ezjson::GetString(Params(1), {"params", "RecordPK"}).first;
  EXPECT_FALSE(recordPK.empty());
  // The cookie set by the first reply comes back with every later request.
  auto log = server_->RequestLog();
  EXPECT_EQ(log[0].cookie, "");
  EXPECT_TRUE(log[1].cookie.starts_with("KVSID=")) << log[1].cookie;
  for (size_t i = 1; i < 9; ++i) {
    EXPECT_EQ(log[i].cookie, log[1].cookie) << i;
    EXPECT_EQ(ezjson::GetString(Params(i), {"params", "RecordPK"}).first,
              recordPK)
        << i;
  }
  ezjson::Map domainSave = Params(7);
  EXPECT_EQ(ezjson::GetString(domainSave, {"params", "DomainPK"}).first,
            "d-south");
  EXPECT_FALSE(ezjson::GetMap(domainSave, {"Document"}).second.ok());
  // The code went into the second-factor document at the top level.
  EXPECT_EQ(StrFieldFromDoc(0, "authCode",
                            ezjson::GetMap(Params(5), {"Document"}).first)
                .first.size(),
            6u);
}

// The one-time code is made by the session's clock: a clock an hour behind
// the server's makes a code the server refuses.
TEST_F(LoginTest, TheCodeComesFromTheSessionsClock) {
  Start(Steps::kSecondFactor);
  struct Case {
    std::chrono::hours behind;
    const char* error;  // "": signed in
  } cases[] = {
      {std::chrono::hours(0), ""},
      {std::chrono::hours(1),
       "asggdd: Internal auth error: Invalid authentication code"},
  };
  for (const Case& c : cases) {
    test_util::FakeClockEnv clock;
    clock.SetNow(std::chrono::system_clock::now() - c.behind);
    auto s = kv6api::NewSession(
        false, "127.0.0.1", std::to_string(port_), "",
        kv6api::SessionOptions{.timeout = std::chrono::seconds(20),
                               .env = &clock});
    errs::Error err = kv6api::Login(*s, kUser, kPassword, "", kSecret).second;
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST_F(LoginTest, EnrolmentReturnsTheNewSecretAndItWorksNextTime) {
  refserver::Config c = ConfigFor(Steps::kDomain);
  c.accounts[0].enrol2fa = true;
  StartServer(c);
  auto first = NewSession();
  auto [result, err] = kv6api::Login(*first, kUser, kPassword, "north", "");
  ASSERT_EQ(err.kind(), errs::Kind::kSecondFactorEnrolled) << err.text();
  std::string secret = result.enrolledKey;
  ASSERT_FALSE(secret.empty());
  // The key travels as a value, never inside the text.
  EXPECT_EQ(err.text(), "set2facode: the server set up the second factor");
  EXPECT_EQ(server_->TotpSecret(kUser), secret);  // the server took the code
  EXPECT_EQ(first->Token, "");
  EXPECT_EQ(first->User, "");
  EXPECT_EQ(server_->RequestedIds().size(), 6u);  // no domain step, no final

  auto second = NewSession();
  auto [again, err2] =
      kv6api::Login(*second, kUser, kPassword, "north", secret);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(again.enrolledKey, "");
  EXPECT_EQ(second->DomainPK, "D-North");
}

TEST_F(LoginTest, WrongCredentialsSecretOrDomain) {
  struct Case {
    const char* user;
    const char* password;
    const char* domain;
    const char* fa;
    const char* error;  // whole text, or its beginning when it ends in ": "
  } cases[] = {
      {kUser, "wrong", "", kSecret,
       "skjdfh: Invalid username or password supplied"},
      {"nobody", kPassword, "", kSecret,
       "skjdfh: Invalid username or password supplied"},
      {kUser, kPassword, "", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
       "asggdd: Internal auth error: Invalid authentication code"},
      {kUser, kPassword, "", "JBSWY3DPEHPK3P", "rldjdm: "},
      {kUser, kPassword, "", "JBSWY3DPEHPK3PX1", "rldjdm: "},
      {kUser, kPassword, "West", kSecret,
       "nwovg: The requested domain was not found."},
  };
  Start(Steps::kBoth);
  for (const auto& c : cases) {
    auto s = NewSession();
    errs::Error err =
        kv6api::Login(*s, c.user, c.password, c.domain, c.fa).second;
    if (std::string(c.error).ends_with(": ")) {
      EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
      EXPECT_GT(err.text().size(), std::string(c.error).size());
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    EXPECT_EQ(err.kind(), KindOf(c.error)) << err.text();
    // The signed-in fields stay untouched.
    EXPECT_EQ(s->Token, "");
    EXPECT_EQ(s->User + s->DomainPK + s->DomainName + s->Version, "");
  }
}

TEST_F(LoginTest, KeyAsCopiedFromAnEnrolmentScreenWorks) {
  Start(Steps::kSecondFactor);
  const char* keys[] = {
      "jbswy3dpehpk3pxpjbswy3dpehpk3pxp",
      "JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP",
      "jbsw y3dp ehpk 3pxp jbsw y3dp ehpk 3pxp",
  };
  for (const char* key : keys) {
    errs::Error err =
        kv6api::Login(*NewSession(), kUser, kPassword, "", key).second;
    EXPECT_FALSE(err) << key << ": " << err.text();
  }
}

// Some servers refuse a wrong password with "Success" false rather than a
// step document that says so: still a refusal of the credentials.
TEST_F(LoginTest, PasswordRefusedWithSuccessFalseIsBadCredentials) {
  refserver::Config c = ConfigFor(Steps::kPlain);
  c.passwordRefusalFails = true;
  StartServer(c);
  errs::Error err = kv6api::Login(*NewSession(), kUser, "wrong", "", "").second;
  EXPECT_EQ(err.text(), "skjgfd: Next doc error: Invalid username or password");
  EXPECT_EQ(err.kind(), errs::Kind::kBadCredentials);
  EXPECT_FALSE(kv6api::Login(*NewSession(), kUser, kPassword, "", "").second);
}

// Every failure text a server can provoke, by the request it spoils. Gets
// and saves are counted from 1 within the conversation.
TEST_F(LoginTest, FailureTexts) {
  const std::string kNoAuthCode = StepReply({{"x"}}, {""}, nullptr);
  struct Case {
    Steps steps;
    Fault fault;
    const char* error;  // whole text, or its beginning when it ends in ": "
  } cases[] = {
      {Steps::kPlain, Fault::CloseConnection(kGet, 1), "eiw8f: Post \""},
      {Steps::kPlain, Fault::Refuse(kGet, 1, "Down"),
       "eihbdn: unable to initiate login: Down"},
      {Steps::kPlain,
       Fault::Raw(kGet, 1, StepReply({{"user"}}, {""}, "UserName")),
       "jhwdjk: Not Found"},
      {Steps::kPlain,
       Fault::Raw(kGet, 1, StepReply({{"authToken"}, {"user"}}, {"", ""}, "x")),
       "swjebv: Auth token was not returned"},
      {Steps::kPlain,
       Fault::Raw(kGet, 1, StepReply({{"authToken"}}, {"t1"}, "x")),
       "eu4vnm: xnjsr: Not Found"},
      {Steps::kPlain, Fault::CloseConnection(kSave, 1), "9oigi: Post \""},
      {Steps::kPlain, Fault::Refuse(kSave, 1, "No"),
       "kjhdfj: Error subbmitting user name: No"},
      {Steps::kPlain, Fault::CloseConnection(kGet, 2), "euxcm: Post \""},
      {Steps::kPlain, Fault::Refuse(kGet, 2, "Gone"),
       "nfbnf: Next doc error: Gone"},
      // The server's words decide nothing, even when they read like a tag.
      {Steps::kPlain, Fault::Refuse(kGet, 2, "skjdfh: Invalid username"),
       "nfbnf: Next doc error: skjdfh: Invalid username"},
      {Steps::kPlain, Fault::Refuse(kSave, 2, "Locked"),
       "skjgfd: Next doc error: Locked"},
      // The password save's reply is not examined for transport errors.
      {Steps::kPlain, Fault::CloseConnection(kSave, 2),
       "skjgfd: Next doc error: "},
      {Steps::kPlain,
       Fault::Raw(kSave, 2, refserver::ReplyBody(refserver::NewDoc({}, {}))),
       "jjwnmsw: Unexpected login step"},
      {Steps::kPlain, Fault::Raw(kSave, 2, StepReply({}, {}, "UserName")),
       "jjwnmsw: Unexpected login step"},
      {Steps::kPlain,
       Fault::Raw(kSave, 2,
                  StepReply({{"msg"}}, {"Invalid username or password!"},
                            "LoginStep")),
       "skjdfh: Invalid username or password supplied"},
      {Steps::kPlain, Fault::Raw(kSave, 2, StepReply({}, {}, "Password")),
       "jhkljj: Unexpected login step: Password"},
      {Steps::kPlain, Fault::Refuse(kGet, 3, "Expired"),
       "sdjdho: Unable to finalize login: Expired"},
      {Steps::kSecondFactor, Fault::Refuse(kGet, 3, "No 2FA"),
       "sghgfh: Next doc error: No 2FA"},
      {Steps::kSecondFactor,
       Fault::Raw(kGet, 3,
                  StepReply({{"manualCode"}, {"authCode"}}, {"ABC", ""},
                            "SetupInernalAuth2")),
       "mnjskf: "},
      {Steps::kSecondFactor,
       Fault::Raw(
           kGet, 3,
           StepReply({{"manualCode"}}, {"MZXW6YTB"}, "SetupInernalAuth2")),
       "djdjfj: xnjsr: Not Found"},
      {Steps::kSecondFactor, Fault::Raw(kGet, 3, kNoAuthCode),
       "klskjd: xnjsr: Not Found"},
      {Steps::kSecondFactor, Fault::Refuse(kSave, 3, "Bad code"),
       "asggdd: Internal auth error: Bad code"},
      {Steps::kSecondFactor,
       Fault::Raw(kSave, 3, refserver::ReplyBody(refserver::NewDoc({}, {}))),
       "jhjkfy: Unexpected login step: Error"},
      {Steps::kSecondFactor,
       Fault::Raw(kSave, 3, StepReply({}, {}, "UserName")),
       "jhjkfy: Unexpected login step: UserName"},
      {Steps::kDomain, Fault::Refuse(kGet, 3, "No list"),
       "nwovg: The requested domain was not found."},
      {Steps::kDomain, Fault::Refuse(kSave, 3, "Not yours"),
       "3hswi: Unable to select domain: Not yours"},
      {Steps::kDomain, Fault::Raw(kSave, 3, StepReply({}, {}, "GetDomain")),
       "jhkljj: Unexpected login step: GetDomain"},
  };
  for (const auto& c : cases) {
    StartServer(ConfigFor(c.steps));
    server_->AddFault(c.fault);
    auto s = NewSession();
    testing::internal::CaptureStdout();
    auto [result, err] = kv6api::Login(*s, kUser, kPassword, "north", kSecret);
    testing::internal::GetCapturedStdout();
    if (std::string(c.error).ends_with(": ") ||
        std::string(c.error).ends_with("\"")) {
      EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    EXPECT_EQ(err.kind(), KindOf(c.error)) << err.text();
    EXPECT_EQ(result.enrolledKey, "") << c.error;
    EXPECT_EQ(s->Token, "") << c.error;
  }
}

}  // namespace
}  // namespace kv6api
