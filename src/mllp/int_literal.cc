// Integer literal parsing.
#include "mllp/int_literal.h"

#include <limits>

namespace mllp {
namespace {

// Non-digit characters give 99, which fails the caller's d >= base test in every base; letters of
// either case count from 10.
int digitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  return 99;
}

}  // namespace

std::optional<int64_t> ParseIntLiteral(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // An underscore may follow a base prefix as it may follow a digit.
  bool afterDigit = false;
  // A 0 followed by x, o or b in either case picks that base and drops the prefix; any other
  // leading 0 makes the rest octal, so "017" gives 15 and "08" gives none.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      afterDigit = true;
    } else {
      base = 8;
    }
  }
  // Magnitudes up to 2^63 fit; anything larger saturates.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t value = 0;
  bool overflow = false;
  bool anyDigit = false;
  bool lastUnderscore = false;
  for (char ch : s) {
    if (ch == '_') {
      if (!afterDigit) return std::nullopt;
      afterDigit = false;
      lastUnderscore = true;
      continue;
    }
    int d = digitValue(ch);
    if (d >= base) return std::nullopt;
    afterDigit = true;
    lastUnderscore = false;
    anyDigit = true;
    // Tests value * base + d > kMax without overflowing; once it trips, value stays pinned at kMax
    // for all later digits.
    if (value >
        (kMax - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      value = kMax;
    } else if (!overflow) {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  // Rejects input with no digits, such as "", "-" or "0x", and a trailing underscore.
  if (!anyDigit || lastUnderscore) return std::nullopt;
  if (negative) {
    // A magnitude of exactly 2^63 is the negative limit itself; any larger magnitude saturates
    // there too.
    if (overflow || value >= kMax) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(value);
  }
  if (overflow || value >= kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

}  // namespace mllp
