// One-time codes, Base32 secrets and the domain search.
#include "kv6api/otp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kv6api/login.h"
#include "test_util/fake_clock_env.h"

namespace kv6api {
namespace {

// The RFC 6238 SHA-1 seed "12345678901234567890" in Base32.
constexpr char kRfcSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(GetHOTPToken, MatchesRfc6238Sha1TableLastSixDigits) {
  struct Case {
    int64_t time;
    const char* code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    auto [code, err] = totpCode(kRfcSecret, c.time);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(code, c.code) << "T=" << c.time;
  }
}

TEST(GetHOTPToken, LowerCaseSecretGivesSameCodes) {
  EXPECT_EQ(totpCode("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 59).first, "287082");
  EXPECT_EQ(totpCode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 1111111109).first,
            totpCode("gEzDgNbVgY3TqOjQgEzDgNbVgY3TqOjQ", 1111111109).first);
}

TEST(GetHOTPToken, CodeChangesEveryThirtySeconds) {
  EXPECT_EQ(totpCode(kRfcSecret, 60).first, totpCode(kRfcSecret, 89).first);
  EXPECT_NE(totpCode(kRfcSecret, 89).first, totpCode(kRfcSecret, 90).first);
}

// Keys as people copy them from an enrolment screen: in lower case,
// without the "=" padding, grouped with blanks.
TEST(GetHOTPToken, KeysAsUsersWriteThemGiveTheSameCodes) {
  struct Case {
    const char* key;
    const char* canonical;
  } cases[] = {
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", kRfcSecret},
      {"GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", kRfcSecret},
      {" gezd gnbv\tgy3t qojq\ngezd gnbv gy3t qojq ", kRfcSecret},
      {"MZXW6YQ", "MZXW6YQ="},               // 4 bytes, unpadded
      {"mzxw 6ytb oi", "MZXW6YTBOI======"},  // 6 bytes
      {"MZXW6YTBOI==", "MZXW6YTBOI======"},  // padding cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(CanonicalKey(c.key), c.canonical);
    auto [code, err] = totpCode(c.key, 1111111109);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(code, totpCode(c.canonical, 1111111109).first);
  }
  EXPECT_EQ(totpCode("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 59).first,
            "287082");
  // The current code is the one of the Env's clock.
  test_util::FakeClockEnv clock;
  clock.SetNow(std::chrono::system_clock::time_point(std::chrono::seconds(59)));
  EXPECT_EQ(totpCode(&clock, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ").first,
            "287082");
}

TEST(GetHOTPToken, InvalidSecretGivesDecoderError) {
  const char* keys[] = {
      "JBSWY3DPEHPK3P",    // 14 characters: no whole number of bytes
      "JBSWY3DPEHPK3PX1",  // 1 is not in the alphabet
      "JBSW-Y3DP-EHPK",    // only blanks group a key
      "MZ=XW6YQ",          // padding inside
  };
  for (const char* key : keys) {
    auto [code, err] = totpCode(key, 59);
    EXPECT_EQ(code, "") << key;
    EXPECT_TRUE(err) << key;
  }
}

TEST(Base32Decode, PaddingAndAlphabet) {
  struct Case {
    const char* text;
    const char* bytes;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"MY======", "f", true},
      {"MZXQ====", "fo", true},
      {"MZXW6===", "foo", true},
      {"MZXW6YQ=", "foob", true},
      {"MZXW6YTB", "fooba", true},
      {"MZXW6YTBOI======", "foobar", true},
      {"MZXW6YQ", "", false},           // not padded to 8
      {"MZXW6YTBOI", "", false},        // not padded to 8
      {"mzxw6ytb", "", false},          // upper case only here
      {"MZXW6YT1", "", false},          // 1 is not in the alphabet
      {"MY======MY======", "", false},  // padding in the middle
      {"M=======", "", false},          // padding count that is no byte
      {"MZX=====", "", false},
      {"MY=A====", "", false},
  };
  for (const auto& c : cases) {
    auto [bytes, err] = Base32Decode(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << " " << err.text();
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(Prefix0, PadsToSixDigits) {
  EXPECT_EQ(prefix0("5924"), "005924");
  EXPECT_EQ(prefix0("0"), "000000");
  EXPECT_EQ(prefix0("287082"), "287082");
  EXPECT_EQ(prefix0(""), "000000");
}

ezjson::Map DomainList(const char* filtered) {
  std::string text =
      R"({"Columns": [{"columnName": "DomainPK"}, {"columnName": "DomainName"}],
          "Rows": [["D-North", "North Clinic"], ["D-SOUTH", "South Hospital"],
                   ["d-x", "Ärztehaus Süd"]])";
  if (filtered) text += std::string(R"(, "filteredRecords": )") + filtered;
  auto [doc, err] = ezjson::Decode(text + "}");
  EXPECT_FALSE(err) << err.text();
  return doc;
}

TEST(SearchForDomainKeyOrPhrase, KeyThenNameFragmentFirstRowWins) {
  struct Case {
    const char* filtered;
    const char* wanted;
    const char* key;
  } cases[] = {
      {"3", "d-south", "d-south"},   // key in another letter case
      {"3", "D-NORTH", "d-north"},   // key sent lower-cased
      {"3", "hospital", "d-south"},  // fragment of a name
      {"3", "CLINIC", "d-north"},
      {"3", "h", "d-north"},      // first row whose name contains it
      {"3", "", "d-north"},       // empty selects the first row
      {"3", "ärztehaus", "d-x"},  // Unicode lower-casing
      {"3", "SÜD", "d-x"},
      {"3", "east", ""},
      {"1", "hospital", ""},     // only filteredRecords rows are scanned
      {nullptr, "d-north", ""},  // no count: nothing is scanned
      {"\"3\"", "d-north", ""},  // a count that is not a number
      {"5", "d-none", ""},       // count beyond the rows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searchForDomainKeyOrPhrase(DomainList(c.filtered), c.wanted),
              c.key)
        << c.wanted << " filtered " << (c.filtered ? c.filtered : "none");
  }
}

TEST(LowerUnicode, LowersLettersKeepsInvalidBytes) {
  EXPECT_EQ(LowerUnicode("ÄÖÜ ΣΑΣ Abc"), "äöü σασ abc");
  EXPECT_EQ(LowerUnicode("A\xff"
                         "B"),
            "a\xff"
            "b");
}

}  // namespace
}  // namespace kv6api
