// Helpers of the sign-in conversation (Session::Login): the domain search
// and the Unicode lower-casing it compares names with. The one-time codes
// of the second factor are in otp.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace kv6api {

// The key, lower-cased, of the first row of the domain list whose key equals
// pkOrPhrase or whose name contains it (both without regard to case); the
// empty string when no row matches. Scans "filteredRecords" rows.
std::string searchForDomainKeyOrPhrase(const ezjson::Map& domainListDoc,
                                       const std::string& pkOrPhrase);

// Lower-cases UTF-8 text by Unicode rules; bytes that are not valid UTF-8
// are kept as they are.
std::string LowerUnicode(std::string_view text);

}  // namespace kv6api
