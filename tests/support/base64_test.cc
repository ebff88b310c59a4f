#include "support/base64/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64Test, EncodesWithPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      // RFC 4648, section 10: every length of the last group.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two digits, and bytes that are not text.
      {"\xfb\xff", "+/8="},
      {std::string(3, '\0'), "AAAA"},
      {"\xff\xff\xff", "////"},
      {std::string("a\0b", 3), "YQBi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::Encode(c.bytes), c.text) << c.text;
  }
}

}  // namespace
