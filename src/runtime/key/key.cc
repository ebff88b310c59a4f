// Random keys from the operating system's secure generator. Each character
// is drawn by rejection sampling so every letter and digit is equally likely.
#include "runtime/key/key.h"

#include <mutex>
#include <stdexcept>

#include "platform/crypto.h"

namespace key {

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kLetters = 26;
constexpr int kAll = 36;

std::mutex mu;  // draws of one call are taken together

// A uniform draw in [0, n) from one random byte, rejecting the bytes above
// the largest multiple of n.
int Draw(int n, unsigned char* pool, size_t& left, size_t pool_size) {
  const int limit = 256 - 256 % n;
  for (;;) {
    if (left == 0) {
      if (auto err = platform::RandomBytes({pool, pool_size})) {
        throw std::runtime_error("key: " + err.text());
      }
      left = pool_size;
    }
    int b = pool[--left];
    if (b < limit) return b % n;
  }
}

}  // namespace

std::string New(int size) {
  if (size < 1) {
    throw std::logic_error("key::New: size must be at least 1, got " +
                           std::to_string(size));
  }
  std::string out(static_cast<size_t>(size), ' ');
  unsigned char pool[64];
  size_t left = 0;
  std::lock_guard lock(mu);
  out[0] = kAlphabet[Draw(kLetters, pool, left, sizeof pool)];
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = kAlphabet[Draw(kAll, pool, left, sizeof pool)];
  }
  return out;
}

}  // namespace key
