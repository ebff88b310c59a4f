// Random bytes and HMAC-SHA1 from CNG (bcrypt.dll): the system-preferred
// random generator, and the SHA-1 provider opened for HMAC.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/crypto.h"

namespace platform {
namespace {

errs::Error StatusError(const char* op, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx",
                static_cast<unsigned long>(status));
  return errs::Error(std::string(op) + " failed: status " + code);
}

}  // namespace

errs::Error RandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), ULONG_MAX));
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), n,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return StatusError("BCryptGenRandom", status);
    out = out.subspan(n);
  }
  return {};
}

std::pair<Sha1Digest, errs::Error> HmacSha1(std::string_view key,
                                            std::string_view data) {
  Sha1Digest digest{};
  // Sign-ins are rare: opening the provider each time keeps this free of
  // shared state.
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(
      &alg, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!BCRYPT_SUCCESS(status)) {
    return {digest, StatusError("BCryptOpenAlgorithmProvider", status)};
  }
  // CNG takes non-const buffers it does not write to; an empty key still
  // needs a valid pointer.
  unsigned char noKey = 0;
  auto* keyData = key.empty()
                      ? &noKey
                      : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  BCRYPT_HASH_HANDLE hash = nullptr;
  const char* op = "BCryptCreateHash";
  status = ::BCryptCreateHash(alg, &hash, nullptr, 0, keyData,
                              static_cast<ULONG>(key.size()), 0);
  for (std::string_view rest = data; BCRYPT_SUCCESS(status) && !rest.empty();) {
    op = "BCryptHashData";
    ULONG n = static_cast<ULONG>(std::min<size_t>(rest.size(), ULONG_MAX));
    status = ::BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0);
    rest.remove_prefix(n);
  }
  if (BCRYPT_SUCCESS(status)) {
    op = "BCryptFinishHash";
    status = ::BCryptFinishHash(hash, digest.data(),
                                static_cast<ULONG>(digest.size()), 0);
  }
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (!BCRYPT_SUCCESS(status)) return {digest, StatusError(op, status)};
  return {digest, {}};
}

}  // namespace platform
