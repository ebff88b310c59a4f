// The loggable header fields: only the first line's MSH-3, -4, -9 and -10,
// each as one safe token, whatever the message holds.
#include "spool/msg_header.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string msg;
  std::string controlId, type, app, facility;
};

TEST(MsgHeaderTest, FieldsOfTheFirstLineOnly) {
  const std::string longId(100, 'A');
  const Case cases[] = {
      {"segments by carriage return",
       "MSH|^~\\&|LAB|HOSP|GW|KV|2024||ORU^R01|LAB778201|P|2.5\rPID|1||SECRET",
       "LAB778201", "ORU^R01", "LAB", "HOSP"},
      {"line feed, other separator",
       "MSH#^~\\&#APP#FAC#R#F#2024##ADT^A01#C1#P\nPID#1", "C1", "ADT^A01",
       "APP", "FAC"},
      {"header ends before MSH-10", "MSH|^~\\&|APP|FAC|R|F|2024||ADT^A01", "-",
       "ADT^A01", "APP", "FAC"},
      // A second line never lends a field to the first.
      {"short header, ID on the next line",
       "MSH|^~\\&|APP\nPID|a|b|c|d|e|f|g|X", "-", "-", "APP", "-"},
      {"no header", "PID|1||SECRET|", "-", "-", "-", "-"},
      {"empty", "", "-", "-", "-", "-"},
      {"blanks, backslashes and control bytes escaped",
       std::string("MSH|^~\\&|LAB ONE|F\\X|R|F|T||A\x01|ID\x7f|P"), "ID\\x7F",
       "A\\x01", "LAB\\x20ONE", "F\\x5CX"},
      {"long field cut", "MSH|^~\\&|A|F|R|F|T||ORU|" + longId + "|P",
       std::string(64, 'A') + "...", "ORU", "A", "F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const spool::MsgHeader h = spool::ParseMsgHeader(c.msg);
    EXPECT_EQ(h.controlId, c.controlId);
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.sendingApp, c.app);
    EXPECT_EQ(h.sendingFacility, c.facility);
  }
}

}  // namespace
