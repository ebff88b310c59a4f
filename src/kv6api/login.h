// The sign-in conversation and its helpers: the domain search
// and the Unicode lower-casing it compares names with. The one-time codes
// of the second factor are in otp.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kv6api/session.h"
#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace kv6api {

// What a sign-in hands back next to its error.
struct LoginResult {
  // Set when the error's kind is errs::Kind::kSecondFactorEnrolled: the
  // Base32 key the server has just issued for the account, which every later
  // sign-in passes as fa. It is a secret, so it never enters an error text.
  std::string enrolledKey;
};

// The sign-in step conversation (user, password, domain, Base32 2FA key).
// A refused user name or password is an error of kind kBadCredentials (the
// refusal text in a successful reply, or a password step answered with
// "Success" false); an enrolment of the second factor one of kind
// kSecondFactorEnrolled, with the new key in the result. On success s carries the signed-in fields.
std::pair<LoginResult, errs::Error> Login(Session& s, const std::string& user,
                                          const std::string& password,
                                          const std::string& domain,
                                          const std::string& fa);

// The key, lower-cased, of the first row of the domain list whose key equals
// pkOrPhrase or whose name contains it (both without regard to case); the
// empty string when no row matches. Scans "filteredRecords" rows.
std::string searchForDomainKeyOrPhrase(const ezjson::Map& domainListDoc,
                                       const std::string& pkOrPhrase);

// Lower-cases UTF-8 text by Unicode rules; bytes that are not valid UTF-8
// are kept as they are.
std::string LowerUnicode(std::string_view text);

}  // namespace kv6api
