// The acknowledgement built from the first line of a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "intake/ack.h"
#include "intake/reply.h"
#include "intake_fixture.h"
#include "platform/local_time.h"

namespace intake {
namespace {

using intake_test::LogCapture;

// Replaces the timestamp and control ID of an acknowledgement header by
// fixed markers, checking their form.
std::string Normalise(std::string ack) {
  std::regex stamp(R"(\|(\d{12})\|\|)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(ack, m, stamp)) << ack;
  ack = std::regex_replace(ack, stamp, "|TS||",
                           std::regex_constants::format_first_only);
  std::regex id(R"((\|ACK[^|]*\|)([a-z][a-z0-9]{7})\|)");
  EXPECT_TRUE(std::regex_search(ack, id)) << ack;
  return std::regex_replace(ack, id, "$1ID|",
                            std::regex_constants::format_first_only);
}

TEST(RespMsg, BuildsTheAcknowledgement) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // TS and ID stand for the timestamp and control ID
  } cases[] = {
      {"worked example",
       "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|TIMESTAMP||ADT^A01^ADT_A01|"
       "MSG00001|P|2.5|||AL|NE",
       "MSH|^~\\&|RECVAPP|SENDFAC|SENDAPP|RECVFAC|TS||ACK^A01|ID|P|2.5\r"
       "MSA|AA|MSG00001\r"},
      {"type without second component", "MSH|^~\\&|A|B|C|D|T||ADT|M1|P|2.3",
       "MSH|^~\\&|C|B|A|D|TS||ACK^|ID|P|2.3\rMSA|AA|M1\r"},
      // Every field stays in place whatever the number of encoding
      // characters (five since the truncation character came in).
      {"three encoding characters", "MSH|^~\\|SAPP|B|C|D|T||ADT^A04|M2|P|2.4",
       "MSH|^~\\|C|B|SAPP|D|TS||ACK^A04|ID|P|2.4\rMSA|AA|M2\r"},
      {"five encoding characters", "MSH|^~\\&#|A|B|C|D|T||ADT^A01|M3|P|2.7",
       "MSH|^~\\&#|C|B|A|D|TS||ACK^A01|ID|P|2.7\rMSA|AA|M3\r"},
      {"no encoding characters", "MSH||A|B|C|D|T||ADT^A01|M5|P|2.5",
       "MSH||C|B|A|D|TS||ACK^A01|ID|P|2.5\rMSA|AA|M5\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Normalise(NewAck(c.line)), c.want);
  }
}

// With carriage-return segments the line handed over is the whole message:
// only the header counts, so MSH-12 is the version alone and no field
// brings a segment into the acknowledgement.
TEST(RespMsg, TakesTheHeaderSegmentOnly) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"carriage return", "MSH|^~\\&|A|B|C|D|T||ADT^A01|M4|P|2.5\rEVN|A01",
       "MSH|^~\\&|C|B|A|D|TS||ACK^A01|ID|P|2.5\rMSA|AA|M4\r"},
      {"line feed", "MSH|^~\\&|A|B|C|D|T||ADT^A01|M4|P|2.5\nEVN|A01",
       "MSH|^~\\&|C|B|A|D|TS||ACK^A01|ID|P|2.5\rMSA|AA|M4\r"},
      {"carriage return and line feed",
       "MSH|^~\\&|A|B|C|D|T||ADT^A01|M4|P|2.5\r\nEVN|A01",
       "MSH|^~\\&|C|B|A|D|TS||ACK^A01|ID|P|2.5\rMSA|AA|M4\r"},
      {"a segment hidden in the control ID cannot get out",
       "MSH|^~\\&|A|B|C|D|T||ADT^A01|X\rMSA|AA|EVIL|P|2.5",
       "MSH|^~\\&|C|B|A|D|TS||ACK^A01|ID||\rMSA|AA|X\r"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ack = NewAck(c.line);
    EXPECT_EQ(Normalise(ack), c.want);
    EXPECT_EQ(std::count(ack.begin(), ack.end(), '\r'), 2);
    EXPECT_EQ(ack.find('\n'), std::string::npos);
  }
}

TEST(RespMsg, ShortHeadersAreAcknowledgedFromTheFieldsTheyHave) {
  struct Case {
    std::string line;
    std::string want;
    int fields;  // as logged
  } cases[] = {
      {"MSH|^~\\&|A|B|C|D|T||ADT^A01|M1|P",
       "MSH|^~\\&|C|B|A|D|TS||ACK^A01|ID|P|\rMSA|AA|M1\r", 11},
      {"MSH|^~\\&|A|B|C|D|T||ADT^A01|M1",
       "MSH|^~\\&|C|B|A|D|TS||ACK^A01|ID||\rMSA|AA|M1\r", 10},
      {"MSH|^~\\&|A", "MSH|^~\\&|||A||TS||ACK^|ID||\rMSA|AA|\r", 3},
      {"MSH|^~", "MSH|^~|||||TS||ACK^|ID||\rMSA|AA|\r", 2},
      {"MSH|", "MSH||||||TS||ACK^|ID||\rMSA|AA|\r", 2},
  };
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(Normalise(NewAck(c.line)), c.want) << c.line;
    // The size and field count of the header, never its fields.
    EXPECT_EQ(log.With("wipasp Invalid MSH: " + std::to_string(c.line.size()) +
                       " bytes, " + std::to_string(c.fields) + " fields (")
                  .size(),
              1u)
        << c.line;
  }
  // Without a field separator no acknowledgement can be built.
  EXPECT_EQ(NewAck("MSH"), "");
  EXPECT_EQ(NewAck("MSH\rPID|1"), "");
  EXPECT_EQ(log.With("wipasp Invalid MSH: 3 bytes (no field separator)").size(),
            2u);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("MSH|"), std::string::npos) << line;
    EXPECT_EQ(line.find("ADT"), std::string::npos) << line;
  }
}

// The builder itself takes the time and its control ID from the caller and
// logs nothing: the same header gives the same acknowledgement.
TEST(BuildAck, IsAFunctionOfHeaderTimeAndId) {
  struct Case {
    std::string line;
    std::string want;
    size_t fields;
  } cases[] = {
      {"MSH|^~\\&|A|B|C|D|T||ADT^A01|M1|P|2.5|||AL",
       "MSH|^~\\&|C|B|A|D|202401021504||ACK^A01|k1234567|P|2.5\rMSA|AA|M1\r",
       12},
      {"MSH|^~\\&|A|B|C|D|T||ADT^A01|M1\rPID|1",
       "MSH|^~\\&|C|B|A|D|202401021504||ACK^A01|k1234567||\rMSA|AA|M1\r", 10},
      {"MSH", "", 0},
  };
  LogCapture log;
  for (const auto& c : cases) {
    Ack a = BuildAck(c.line, "202401021504", "k1234567");
    EXPECT_EQ(a.text, c.want) << c.line;
    EXPECT_EQ(a.fields, c.fields) << c.line;
    EXPECT_EQ(a.headerBytes, c.line.substr(0, c.line.find('\r')).size());
    EXPECT_EQ(BuildAck(c.line, "202401021504", "k1234567").text, a.text);
  }
  EXPECT_TRUE(log.Lines().empty());
  std::tm t{};
  t.tm_year = 124, t.tm_mon = 0, t.tm_mday = 2, t.tm_hour = 15, t.tm_min = 4;
  EXPECT_EQ(AckTime(t), "202401021504");
}

TEST(ControlId, IsMsh10OfTheHeader) {
  EXPECT_EQ(controlId("MSH|^~\\&|A|B|C|D|T||ADT^A01|M1|P|2.5"), "M1");
  EXPECT_EQ(controlId("MSH|^~\\&|A|B|C|D|T||ADT^A01|X\rMSA|AA|EVIL"), "X");
  EXPECT_EQ(controlId("MSH|^~\\&|A|B|C|D|T||ADT^A01"), "");
  EXPECT_EQ(controlId("EVN"), "");
}

TEST(RespMsg, TimestampIsNowAndControlIdsDiffer) {
  auto now = [] { return AckTime(platform::LocalTimeOf(std::time(nullptr))); };
  std::string before = now();
  std::string a = NewAck("MSH|^~\\&|A|B|C|D|T||ADT^A01|M1|P|2.5");
  std::string b = NewAck("MSH|^~\\&|A|B|C|D|T||ADT^A01|M1|P|2.5");
  std::string after = now();
  ASSERT_EQ(before.size(), 12u);
  std::string stamp = a.substr(a.find("|D|") + 3, 12);
  EXPECT_TRUE(stamp == before || stamp == after) << stamp;
  EXPECT_NE(a, b);  // the control IDs
}

}  // namespace
}  // namespace intake
