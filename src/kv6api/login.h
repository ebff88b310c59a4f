// Helpers of the sign-in conversation (Session::Login): the domain search
// and time-based one-time codes (HMAC-SHA1, 30-second steps, six digits)
// from a Base32 secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/errs/errs.h"
#include "cloud/ezjson/ezjson.h"

namespace kv6api {

// The key, lower-cased, of the first row of the domain list whose key equals
// pkOrPhrase or whose name contains it (both without regard to case); the
// empty string when no row matches. Scans "filteredRecords" rows.
std::string searchForDomainKeyOrPhrase(const ezjson::Map& domainListDoc,
                                       const std::string& pkOrPhrase);

// The six-digit code of the current 30-second step for a Base32 secret.
std::pair<std::string, errs::Error> getHOTPToken(const std::string& secret);
// The same for the step that holds unixSeconds.
std::pair<std::string, errs::Error> getHOTPToken(const std::string& secret,
                                                 int64_t unixSeconds);

// Left-pads a code with "0" to six characters.
std::string prefix0(std::string otp);

// RFC 4648 Base32, standard alphabet, "=" padding to a multiple of 8
// characters required; upper-case letters only.
std::pair<std::string, errs::Error> Base32Decode(std::string_view text);

// Lower-cases UTF-8 text by Unicode rules; bytes that are not valid UTF-8
// are kept as they are.
std::string LowerUnicode(std::string_view text);

}  // namespace kv6api
