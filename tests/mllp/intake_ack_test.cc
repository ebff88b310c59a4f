// The acknowledgement built from the first line of a message.
#include <gtest/gtest.h>

#include <regex>

#include "intake_fixture.h"
#include "mllp/ack.h"

namespace mllp {
namespace {

using intake_test::LogCapture;

// Replaces the timestamp and control ID of an acknowledgement header by
// fixed markers, checking their form.
std::string Normalise(std::string ack) {
  // The stamp is twelve digits followed by the empty field; only the first match is replaced, so a
  // later twelve-digit field stays as it is.
  std::regex stamp(R"(\|(\d{12})\|\|)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(ack, m, stamp)) << ack;
  ack = std::regex_replace(ack, stamp, "|TS||",
                           std::regex_constants::format_first_only);
  // Group 1 keeps the type field, such as ACK^A01, for "$1ID|"; the control ID must be a lowercase
  // letter and then seven lowercase letters or digits.
  std::regex id(R"((\|ACK[^|]*\|)([a-z][a-z0-9]{7})\|)");
  EXPECT_TRUE(std::regex_search(ack, id)) << ack;
  return std::regex_replace(ack, id, "$1ID|",
                            std::regex_constants::format_first_only);
}

// In the worked example the sending and receiving applications swap while the facilities keep
// their places, A01 follows ACK, the fields after 2.5 are dropped and MSA echoes MSG00001.
TEST(RespMsg, BuildsTheAcknowledgement) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // TS and ID stand for the timestamp and control ID
  } cases[] = {
      {"worked example",
       "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|TIMESTAMP||ADT^A01^ADT_A01|"
       "MSG00001|P|2.5|||AL|NE",
       "MSH|^~\\&|RECVAPP|SENDFAC|SENDAPP|RECVFAC|TS||ACK^A01|ID|P|2.5\n"
       "MSA|AA|MSG00001\n"},
      {"type without second component", "MSH|^~\\&|A|B|C|D|T||ADT|M1|P|2.3",
       "MSH|^~\\&|C|B|A|D|TS||ACK^|ID|P|2.3\nMSA|AA|M1\n"},
      {"three encoding characters shift the copy",
       "MSH|^~\\|SAPP|B|C|D|T||ADT^A04|M2|P|2.4",
       "MSH|^~\\|SC|B|SAPP|D|TS||ACK^A04|ID|P|2.4\nMSA|AA|M2\n"},
      {"five encoding characters run into the next field",
       "MSH|^~\\&#|A|B|C|D|T||ADT^A01|M3|P|2.5",
       "MSH|^~\\&#C|B|A|D|TS||ACK^A01|ID|P|2.5\nMSA|AA|M3\n"},
      {"carriage-return segments end up in the version field",
       "MSH|^~\\&|A|B|C|D|T||ADT^A01|M4|P|2.5\rEVN|A01",
       "MSH|^~\\&|C|B|A|D|TS||ACK^A01|ID|P|2.5\rEVN\nMSA|AA|M4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Normalise(respMsg(c.line)), c.want);
  }
}

// One header ends before the version field and one is too short for the encoding characters; each
// gives an empty reply and exactly one log line.
TEST(RespMsg, UnusableHeadersGiveNothingAndALogLine) {
  LogCapture log;
  for (std::string line : {"MSH|^~\\&|A|B|C|D|T||ADT^A01|M1|P", "MSH|^~"}) {
    EXPECT_EQ(respMsg(line), "");
    auto lines = log.With("wipasp Invalid MSH: " + line + " ");
    EXPECT_EQ(lines.size(), 1u) << line;
  }
}

// Reading the clock before and after both replies lets the stamp match either reading if the
// minute turns between the calls.
TEST(RespMsg, TimestampIsNowAndControlIdsDiffer) {
  std::string before = msgNow();
  std::string a = respMsg("MSH|^~\\&|A|B|C|D|T||ADT^A01|M1|P|2.5");
  std::string b = respMsg("MSH|^~\\&|A|B|C|D|T||ADT^A01|M1|P|2.5");
  std::string after = msgNow();
  ASSERT_EQ(before.size(), 12u);
  // The receiving facility D is copied just before the timestamp, so the twelve characters after
  // "|D|" are the stamp.
  std::string stamp = a.substr(a.find("|D|") + 3, 12);
  EXPECT_TRUE(stamp == before || stamp == after) << stamp;
  EXPECT_NE(a, b);  // the control IDs
}

}  // namespace
}  // namespace mllp
