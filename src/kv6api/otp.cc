// Time-based one-time codes and the Base32 decoding of their secrets.
#include "kv6api/otp.h"

#include <cctype>
#include <chrono>

#include "platform/crypto.h"
#include "platform/env.h"

namespace kv6api {

namespace {

constexpr int64_t kTimeStep = 30;  // seconds per code

int Base32Value(char ch) {
  // Upper-case letters map to 0–25 and digits 2–7 to 26–31. Lower case is refused, which is why
  // CanonicalKey upper-cases first.
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= '2' && ch <= '7') return ch - '2' + 26;
  return -1;
}

errs::Error Illegal(size_t at) {
  return errs::Error("illegal base32 data at input byte " + std::to_string(at));
}

}  // namespace

std::pair<std::string, errs::Error> Base32Decode(std::string_view text) {
  if (text.size() % 8 != 0) {
    return {"", errs::Error("base32 text of " + std::to_string(text.size()) +
                            " characters is not padded to a multiple of 8")};
  }
  std::string out;
  for (size_t block = 0; block < text.size(); block += 8) {
    size_t data = 0;  // characters before the padding in this block
    while (data < 8 && text[block + data] != '=') ++data;
    for (size_t i = data; i < 8; ++i) {
      if (text[block + i] != '=') return {"", Illegal(block + i)};
    }
    // Padding only at the very end, and only after whole bytes.
    bool last = block + 8 == text.size();
    // Only 2, 4, 5 or 7 data characters end on a whole byte, giving 1 to 4 bytes; 0, 1, 3 and 6 do
    // not.
    if (data < 8 &&
        (!last || data == 0 || data == 1 || data == 3 || data == 6)) {
      return {"", Illegal(block + data)};
    }
    uint64_t bits = 0;
    // Eight 5-bit values fill the low 40 bits, and padded positions count as zero. "MY======"
    // gives M = 12 and Y = 24, and the top byte (bits >> 32) is 12 << 3 | 24 >> 2 = 102, "f".
    for (size_t i = 0; i < 8; ++i) {
      int v = i < data ? Base32Value(text[block + i]) : 0;
      if (v < 0) return {"", Illegal(block + i)};
      bits = (bits << 5) | static_cast<uint64_t>(v);
    }
    // Example: 8 data characters give 5 bytes, 7 give 4, 5 give 3, 4 give 2 and 2 give 1.
    size_t bytes = data * 5 / 8;
    for (size_t i = 0; i < bytes; ++i) {
      out += static_cast<char>((bits >> (32 - 8 * i)) & 0xff);
    }
  }
  return {out, {}};
}

std::string CanonicalKey(std::string_view key) {
  std::string out;
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Only ASCII is upper-cased. Padding then tops up to a multiple of 8: a 10-character key gets
    // six "=" and decodes to 6 bytes.
    out += c < 0x80 ? static_cast<char>(std::toupper(c)) : ch;
  }
  while (out.size() % 8 != 0) out += '=';
  return out;
}

std::string prefix0(std::string otp) {
  while (otp.size() < 6) otp.insert(otp.begin(), '0');
  return otp;
}

std::pair<std::string, errs::Error> totpCode(const std::string& secret,
                                             int64_t unixSeconds) {
  auto [key, err] = Base32Decode(CanonicalKey(secret));
  if (err) return {"", err};

  // Second 59 gives counter 1, sent big-endian as the 8-byte message 00 00 00 00 00 00 00 01.
  uint64_t counter = static_cast<uint64_t>(unixSeconds / kTimeStep);
  unsigned char message[8];
  for (int i = 7; i >= 0; --i, counter >>= 8) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
  }
  auto [digest, hmacErr] = platform::HmacSha1(
      key,
      std::string_view(reinterpret_cast<const char*>(message), sizeof message));
  if (hmacErr) return {"", errs::Error("HMAC-SHA1 failed")};
  // The low nibble of the last digest byte picks an offset from 0 to 15, so offset + 3 stays
  // inside the 20-byte digest. The 0x7f mask leaves a 31-bit number.
  int offset = digest[19] & 0x0f;
  uint32_t number = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                    (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                    (static_cast<uint32_t>(digest[offset + 2]) << 8) |
                    static_cast<uint32_t>(digest[offset + 3]);
  return {prefix0(std::to_string(number % 1000000)), {}};
}

std::pair<std::string, errs::Error> totpCode(platform::Env* env,
                                             const std::string& secret) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      env->Now().time_since_epoch());
  return totpCode(secret, static_cast<int64_t>(now.count()));
}

}  // namespace kv6api
