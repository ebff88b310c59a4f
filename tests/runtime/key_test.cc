/*
 * Checks key::New against its contract. Every key has the requested length, starts with a
 * lowercase letter and uses only lowercase letters and digits. Sizes below one throw. Draws spread
 * evenly over that alphabet, and concurrent calls still give well-formed keys.
 */
#include "runtime/key/key.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

bool WellFormed(const std::string& k, size_t size) {
  if (k.size() != size || !(k[0] >= 'a' && k[0] <= 'z')) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

TEST(KeyTest, LengthAlphabetAndLetterFirst) {
  for (int size : {1, 6, 8, 40}) {
    for (int i = 0; i < 200; ++i) {
      std::string k = key::New(size);
      ASSERT_TRUE(WellFormed(k, size)) << k;
    }
  }
}

TEST(KeyTest, SizeBelowOneIsACallerError) {
  EXPECT_THROW(key::New(0), std::logic_error);
  EXPECT_THROW(key::New(-3), std::logic_error);
}

// Every character shows up, at roughly its share: a modulo bias or an
// off-by-one in the alphabet would push some counts far out.
TEST(KeyTest, DrawsCoverTheAlphabetEvenly) {
  std::array<int, 128> first{}, rest{};
  const int kKeys = 20000;
  for (int i = 0; i < kKeys; ++i) {
    std::string k = key::New(8);
    ++first[static_cast<unsigned char>(k[0])];
    for (size_t j = 1; j < k.size(); ++j)
      ++rest[static_cast<unsigned char>(k[j])];
  }
  // Only letters may come first, so each of the 26 expects 20000/26 ≈ 769 hits there; the other 7
  // places of each 8-character key draw from 36 symbols, so each symbol expects 140000/36 ≈ 3889
  // hits.
  const double per_letter = kKeys / 26.0, per_char = kKeys * 7 / 36.0;
  for (char c = 'a'; c <= 'z'; ++c) {
    EXPECT_NEAR(first[c], per_letter, per_letter * 0.15) << c;
    EXPECT_NEAR(rest[c], per_char, per_char * 0.1) << c;
  }
  for (char c = '0'; c <= '9'; ++c) {
    EXPECT_EQ(first[c], 0) << c;
    EXPECT_NEAR(rest[c], per_char, per_char * 0.1) << c;
  }
}

TEST(KeyTest, ConcurrentCallsGiveWellFormedKeys) {
  std::vector<std::thread> threads;
  // Each thread counts only into its own slot, so the counters need no lock; all are read after
  // the joins.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        if (!WellFormed(key::New(6), 6)) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
