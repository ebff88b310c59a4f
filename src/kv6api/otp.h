// Time-based one-time codes for the sign-in's second factor: HMAC-SHA1 over
// 30-second steps, six digits, from a Base32 secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/errs/errs.h"

namespace platform {
class Env;
}  // namespace platform

namespace kv6api {

// The six-digit code of the 30-second step that holds unixSeconds for a
// Base32 secret. The secret may be written as enrolment screens show it: in
// either case, without its "=" padding, and grouped with blanks (see
// CanonicalKey).
std::pair<std::string, errs::Error> totpCode(const std::string& secret,
                                             int64_t unixSeconds);
// The same for the current step by env's wall clock.
std::pair<std::string, errs::Error> totpCode(platform::Env* env,
                                             const std::string& secret);

// A Base32 key as a person may have copied it, in the strict form
// Base32Decode takes: blanks (spaces, tabs, line breaks) dropped, letters
// upper-cased, "=" added up to a multiple of 8 characters. Anything else
// is left for the decoder to refuse.
std::string CanonicalKey(std::string_view key);

// Left-pads a code with "0" to six characters.
std::string prefix0(std::string otp);

// RFC 4648 Base32, standard alphabet, "=" padding to a multiple of 8
// characters required; upper-case letters only.
std::pair<std::string, errs::Error> Base32Decode(std::string_view text);

}  // namespace kv6api
