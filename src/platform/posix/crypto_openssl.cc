// Random bytes and HMAC-SHA1 from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto.h"

namespace platform {

// RAND_bytes takes an int count, so a longer span is filled in pieces of at most INT_MAX bytes; a
// span of INT_MAX + 10 bytes takes two calls, the second for 10 bytes. An empty span makes no call
// and succeeds.
errs::Error RandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return errs::Error("secure random generator failed");
    }
    out = out.subspan(n);
  }
  return {};
}

std::pair<Sha1Digest, errs::Error> HmacSha1(std::string_view key,
                                            std::string_view data) {
  Sha1Digest digest{};
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const void* keyData =
      key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  // The digest goes back even on failure; callers must look at the error first. A result length
  // other than the 20-byte size of Sha1Digest also counts as a failure.
  if (HMAC(EVP_sha1(), keyData, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           digest.data(), &len) == nullptr ||
      len != digest.size()) {
    return {digest, errs::Error("HMAC-SHA1 failed")};
  }
  return {digest, {}};
}

}  // namespace platform
