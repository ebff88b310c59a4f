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

// Random bytes drawn ahead, so a key (one per acknowledgement) costs no
// call to the generator most of the time; every byte is used once.
std::mutex mu;  // guards pool and left; draws of one call are taken together
unsigned char pool[1024];
size_t left = 0;

// A uniform draw in [0, n) from one random byte, rejecting the bytes above
// the largest multiple of n.
int Draw(int n) {
  const int limit = 256 - 256 % n;
  for (;;) {
    if (left == 0) {
      if (auto err = platform::RandomBytes({pool, sizeof pool})) {
        throw std::runtime_error("key: " + err.text());
      }
      left = sizeof pool;
    }
    int b = pool[--left];
    pool[left] = 0;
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
  std::lock_guard lock(mu);
  out[0] = kAlphabet[Draw(kLetters)];
  for (size_t i = 1; i < out.size(); ++i) out[i] = kAlphabet[Draw(kAll)];
  return out;
}

}  // namespace key
