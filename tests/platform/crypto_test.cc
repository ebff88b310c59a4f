// The system's HMAC-SHA1 against the published test vectors, and its random
// generator filling whole buffers.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

std::string Hex(const Sha1Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

TEST(HmacSha1, MatchesPublishedVectors) {
  std::string key25;
  for (int i = 1; i <= 25; ++i) key25 += static_cast<char>(i);
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      // RFC 2202, cases 1 to 7: short, text, binary, block-size-plus keys.
      {std::string(20, '\x0b'), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key25, std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One "
       "Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      // RFC 4226 appendix D: the one-time code key, counters 0 and 1 as
      // 8-byte big-endian messages.
      {"12345678901234567890", std::string(8, '\0'),
       "cc93cf18508d94934c64b65d8ba7667fb7cde4b0"},
      {"12345678901234567890", std::string(7, '\0') + '\x01',
       "75a48a19d4cbe100644e8ac1397eea747a2d33ab"},
      // An empty secret decodes to an empty key.
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) {
    auto [mac, err] = HmacSha1(c.key, c.data);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(Hex(mac), c.mac) << "key of " << c.key.size() << " bytes, "
                               << c.data.size() << " bytes of data";
  }
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // A generator that stops short leaves zero blocks at the end; 1 KiB of
  // random zeros does not happen.
  std::vector<unsigned char> buf(64 * 1024, 0);
  ASSERT_FALSE(RandomBytes(buf));
  for (size_t at = 0; at < buf.size(); at += 1024) {
    bool nonzero = false;
    for (size_t i = at; i < at + 1024; ++i) nonzero |= buf[i] != 0;
    EXPECT_TRUE(nonzero) << "block at " << at;
  }
  std::vector<unsigned char> again(buf.size(), 0);
  ASSERT_FALSE(RandomBytes(again));
  EXPECT_NE(buf, again);
  EXPECT_FALSE(RandomBytes({}));
}

}  // namespace
}  // namespace platform
