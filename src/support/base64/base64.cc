// Three bytes make four 6-bit digits; a last group of one or two bytes is
// filled with zero bits and padded with "=".
#include "support/base64/base64.h"

#include <algorithm>
#include <cstdint>

namespace base64 {

std::string Encode(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      uint8_t b = k < n ? static_cast<uint8_t>(bytes[i + k]) : 0;
      group = (group << 8) | b;
    }
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace base64
