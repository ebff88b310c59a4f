// Integers written in the notation of integer literals, as used in the names
// of port directories and spool files: an optional sign, then decimal
// digits, or 0x/0X and hexadecimal digits, 0o/0O or a leading 0 and octal
// digits, 0b/0B and binary digits; single underscores may separate digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mllp {

// The value of s, or none when s is not such a literal. A value beyond the
// signed 64-bit range gives the nearest limit.
std::optional<int64_t> ParseIntLiteral(std::string_view s);

}  // namespace mllp
