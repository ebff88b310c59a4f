// No password, one-time code, secret or cookie value reaches a log line,
// the console or an error text; a newly issued second-factor key included,
// which travels to the caller as a value of its own.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "kv6api/file.h"
#include "kv6api/login.h"
#include "kv6api/otp.h"
#include "kv6api/password.h"
#include "platform/env.h"
#include "test_server.h"

namespace kv6api {
namespace {

using refserver::Fault;

// Every one of these values is searched for in the captured text at the end; kSecret is the
// gateway account's second-factor secret.
constexpr char kPassword[] = "Pw-4711-secret";
constexpr char kNewPassword[] = "Pw-0815-rotated";
constexpr char kSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class SecrecyTest : public kv6api_test::ServerTest {};

TEST_F(SecrecyTest, CredentialsAppearNowhere) {
  refserver::Config c = kv6api_test::BasicConfig();
  c.accounts[0].password = kPassword;
  c.accounts[0].totpSecret = kSecret;
  // A second account with the same password and no second-factor secret; its sign-in below ends in
  // kSecondFactorEnrolled and hands back a newly issued key.
  c.accounts.push_back({"newbie", kPassword, {}, "", true});
  c.askDomain = true;
  StartServer(c);
  std::string file = std::filesystem::temp_directory_path() /
                     ("kv6api_secrecy_" + std::to_string(::getpid()));
  // 300000 bytes take two chunks of 204800, so the refusal set below for the second chunk is
  // reached.
  std::ofstream(file) << std::string(300000, 'x');

  std::vector<std::string> errors;
  std::string enrolled;
  // Capture starts before any session exists, so every log line, console line and error text from
  // the block below is inspected.
  kv6api_test::LogCapture log;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    auto bad = NewSession();
    // Wrong password first, then the right password with a wrong secret; the session's Token after
    // both failures is inspected too.
    errors.push_back(kv6api::Login(*bad, "gateway", "not-it", "north", kSecret)
                         .second.text());
    errors.push_back(
        kv6api::Login(*bad, "gateway", kPassword, "north", "MZLW4WYQEPJZ5IFA")
            .second.text());
    errors.push_back(bad->Token);

    auto enrol = NewSession();
    auto [result, err] =
        kv6api::Login(*enrol, "newbie", kPassword, "north", "");
    enrolled = result.enrolledKey;
    errors.push_back(err.text());
    EXPECT_EQ(err.kind(), errs::Kind::kSecondFactorEnrolled) << err.text();

    auto s = NewSession();
    errors.push_back(kv6api::Login(*s, "gateway", kPassword, "north", kSecret)
                         .second.text());
    errors.push_back(s->Token);
    // The first password change is refused and the second goes through, which the check after the
    // block confirms.
    server_->AddFault(Fault::Refuse("ADM_PA_Change_Password", 1, "No"));
    errors.push_back(kv6api::ChangeUserPassword(*s, kNewPassword).text());
    errors.push_back(kv6api::ChangeUserPassword(*s, kNewPassword).text());
    server_->AddFault(Fault::Refuse("FILE_Upload_Chunk", 2, "Full"));
    s->Call(Request("HL7_Socket_Document_Empty"));
    errors.push_back(
        kv6api::UploadFile(*s, platform::Env::Default(), file, "token").text());
    s->Logout();
  }
  std::string console = testing::internal::GetCapturedStdout() +
                        testing::internal::GetCapturedStderr();
  std::filesystem::remove(file);
  ASSERT_FALSE(enrolled.empty());
  // Without these checks a step that never ran would pass the search trivially.
  ASSERT_EQ(server_->Password("gateway"), kNewPassword);  // it all happened

  std::string seen = console + log.All();
  for (const auto& e : errors) seen += e + "\n";

  std::vector<std::string> secrets = {kPassword, kNewPassword, kSecret,
                                      enrolled};
  // Codes at five instants, from 60 s before to 60 s after now in 30 s steps, cover the
  // neighbouring time steps, for both the old and the enrolled key.
  for (int64_t t = std::time(nullptr) - 60; t <= std::time(nullptr) + 60;
       t += 30) {
    secrets.push_back(totpCode(kSecret, t).first);
    secrets.push_back(totpCode(enrolled, t).first);
  }
  for (const auto& r : server_->RequestLog()) {
    // substr(6) drops the "KVSID=" prefix, leaving only the cookie value.
    if (r.cookie.starts_with("KVSID=")) secrets.push_back(r.cookie.substr(6));
  }
  for (const auto& secret : secrets) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << "\n" << seen;
  }
}

}  // namespace
}  // namespace kv6api
