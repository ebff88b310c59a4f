// Base32 secrets and one-time codes on arbitrary text. The decoder must
// agree with a plain bit-by-bit model of Base32 (padded to 8 characters,
// padding only at the end and only after whole bytes) and give back any
// bytes the model encodes. A code is six digits exactly when the secret
// decodes once blanks are dropped, letters upper-cased and padding added,
// and is the same for every second of a step.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kv6api/otp.h"

namespace {

using fuzz::Check;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::optional<std::string> ModelDecode(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  const size_t data = text.find_last_not_of('=') + 1;  // 0 when all padding
  const size_t pad = text.size() - data;
  // 8, 7, 5, 4 or 2 characters in the last block: 5, 4, 3, 2 or 1 bytes.
  if (!text.empty() && pad != 0 && pad != 1 && pad != 3 && pad != 4 &&
      pad != 6) {
    return std::nullopt;
  }
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (char c : text.substr(0, data)) {
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 5) | static_cast<uint32_t>(v);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

std::string ModelEncode(std::string_view bytes) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 5) {
      held -= 5;
      out += kAlphabet[(bits >> held) & 31];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (5 - held)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

bool SixDigits(const std::string& code) {
  return code.size() == 6 &&
         code.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t when = in.ConsumeIntegral<int64_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  auto [bytes, err] = kv6api::Base32Decode(text);
  std::optional<std::string> model = ModelDecode(text);
  Check(!err == model.has_value(), "Base32Decode and the model disagree");
  if (model) Check(bytes == *model, "Base32Decode bytes differ from model");

  auto [back, backErr] = kv6api::Base32Decode(ModelEncode(text));
  Check(!backErr && back == text, "encoded bytes do not decode back");

  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower((unsigned char)c));
  // Keys are taken as users copy them: blanks dropped, any case, padding
  // optional.
  const bool decodes = !kv6api::Base32Decode(kv6api::CanonicalKey(text)).second;
  auto [code, codeErr] = kv6api::totpCode(text, when);
  Check(!codeErr == decodes, "totpCode fails where the secret decodes");
  Check(codeErr ? code.empty() : SixDigits(code), "code is not six digits");
  Check(kv6api::totpCode(lower, when).first == code, "case changes the code");
  const int64_t stepStart = when - when % 30;
  Check(kv6api::totpCode(text, stepStart).first == code,
        "the code changes within its step");
  return 0;
}
