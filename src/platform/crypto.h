// The cryptography the gateway needs from the operating system: its secure
// random generator (keys, password suffixes) and HMAC-SHA1 (one-time sign-in
// codes). POSIX builds take both from OpenSSL's libcrypto, Windows builds
// from the system's CNG.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "support/errs/errs.h"

namespace platform {

// Fills out with bytes from the system's cryptographically secure generator.
// Safe to call from any thread.
errs::Error RandomBytes(std::span<unsigned char> out);

using Sha1Digest = std::array<unsigned char, 20>;

// The HMAC-SHA1 of data under key (any length, empty included).
std::pair<Sha1Digest, errs::Error> HmacSha1(std::string_view key,
                                            std::string_view data);

}  // namespace platform
