// Field access in server documents.
#include "kv6api/kvdoc.h"

#include <gtest/gtest.h>

#include "test_server.h"

namespace kv6api {
namespace {

using kv6api_test::LogCapture;

// A sign-in step document as a server sends it: columns user, pwd, user
// (duplicate name), a number column, and a second row that is too short.
constexpr char kDoc[] = R"({
  "T>": "jDocument", "Success": true, "currentPage": 1,
  "Columns": [
    {"T>": "jColumnInfo", "columnName": "user"},
    {"T>": "jColumnInfo", "columnName": "pwd", "PasswordField": true},
    {"T>": "jColumnInfo", "columnName": "user"},
    {"T>": "jColumnInfo", "columnName": "count"},
    {"T>": "jColumnInfo", "columnName": "note"}
  ],
  "Rows": [["first", "", "second", 42, null], ["short"]]
})";

// A decode failure fails the test, but the map is still returned so that the caller can go on.
ezjson::Map Doc(const char* text = kDoc) {
  auto [doc, err] = ezjson::Decode(text);
  EXPECT_FALSE(err) << err.text();
  return doc;
}

// This is the compact serialisation, used to compare a document before and after an edit.
std::string Text(const ezjson::Map& doc) {
  return ezjson::Byteify(doc, false).first;
}

// The lookup returns the index of the first column whose columnName matches exactly, or -1 with
// "Not Found". For example, "user" sits at indices 0 and 2, so the result is 0.
TEST(ColNumFromDoc, FindsFirstExactName) {
  struct Case {
    const char* name;
    int64_t col;
    const char* error;
  } cases[] = {
      {"user", 0, ""},            // the first of two equal names
      {"pwd", 1, ""},             //
      {"User", -1, "Not Found"},  // names are case-sensitive
      {"", -1, "Not Found"},
  };
  for (const auto& c : cases) {
    auto [col, err] = ColNumFromDoc(c.name, Doc());
    EXPECT_EQ(col, c.col) << c.name;
    EXPECT_EQ(err.text(), c.error) << c.name;
  }
}

// A document with no Columns fails with the tag y0ezzo. A non-numbered, non-string columnName
// fails with mu3n13 even though a later column is named "pwd", so the scan stops at the bad entry
// instead of skipping it.
TEST(ColNumFromDoc, BrokenColumnListsFail) {
  auto [col, err] = ColNumFromDoc("user", Doc(R"({"Rows": []})"));
  EXPECT_EQ(col, -1);
  EXPECT_TRUE(errs::HasToken(err, "y0ezzo")) << err.text();

  auto [col2, err2] = ColNumFromDoc(
      "pwd", Doc(R"({"Columns": [{"columnName": 7}, {"columnName": "pwd"}]})"));
  EXPECT_EQ(col2, -1);
  EXPECT_TRUE(errs::HasToken(err2, "mu3n13")) << err2.text();
}

// kDoc has two rows, so row 2 and row -1 are both out of range. Both the number 42 and the null
// give the same "not a string" text.
TEST(StrFieldFromDoc, ReadsStringsOnly) {
  struct Case {
    int64_t row;
    const char* col;
    const char* value;
    const char* error;  // the whole text; a bare tag: the text contains it
  } cases[] = {
      {0, "user", "first", ""},
      {0, "pwd", "", ""},
      {0, "count", "", "value is not a string."},
      {0, "note", "", "value is not a string."},  // null
      {0, "missing", "", "Not Found"},
      {2, "user", "", "bekxlf"},  // row number equal to the row count
      {-1, "user", "", "bekxlf"},
  };
  for (const auto& c : cases) {
    auto [val, err] = StrFieldFromDoc(c.row, c.col, Doc());
    EXPECT_EQ(val, c.value) << c.col << " row " << c.row;
    // An empty expected text or a text with a space is compared whole; any other text is a tag.
    if (std::string(c.error).find(' ') != std::string::npos ||
        std::string(c.error).empty()) {
      EXPECT_EQ(err.text(), c.error) << c.col << " row " << c.row;
    } else {
      EXPECT_TRUE(errs::HasToken(err, c.error)) << err.text();
    }
  }
}

// Row 1 holds one element, but "count" is column 3, so the read goes past the end of the row. The
// error ends with the tag bk7pcjlgoo and is logged exactly once.
TEST(IfaceFromDoc, ShortRowIsCaughtAndLoggedOnce) {
  LogCapture log;
  auto [val, err] = StrFieldFromDoc(1, "count", Doc());
  EXPECT_EQ(val, "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().ends_with(" bk7pcjlgoo")) << err.text();
  auto lines = log.RawLines();
  ASSERT_EQ(lines.size(), 1u);
  // Date, time, the tag, then the accessor's name.
  EXPECT_EQ(lines[0].substr(20, 24), "bk7pcjlgoo IfaceFromDoc ") << lines[0];
}

// A map cell comes back sharing the document's own map. A write through it changes the document,
// as the serialised text then holds "BB==".
TEST(IfaceFromDoc, ReturnsMapsByReference) {
  auto doc = Doc(R"({"Columns": [{"columnName": "Data"}],
                     "Rows": [[{"=": "AA=="}]]})");
  auto [val, err] = IfaceFromDoc(0, "Data", doc);
  ASSERT_FALSE(err);
  ASSERT_TRUE(val.Is<ezjson::Map>());
  (**val.If<ezjson::Map>())["="] = "BB==";
  // The cell is still a map, so the string accessor refuses it.
  EXPECT_EQ(StrFieldFromDoc(0, "Data", doc).second.text(),
            "value is not a string.");
  EXPECT_NE(Text(doc).find("BB=="), std::string::npos);
}

// Only row 0's "pwd" cell changes. The expected text is the old text with its 10-character span
// "first","" replaced.
TEST(SetFieldValForDoc, ChangesOnlyThatFieldInPlace) {
  ezjson::Map doc = Doc();
  std::string before = Text(doc);
  ASSERT_FALSE(SetFieldValForDoc(doc, 0, "pwd", "n3w"));
  std::string expected = before;
  expected.replace(expected.find(R"("first","")"), 10, R"("first","n3w")");
  EXPECT_EQ(Text(doc), expected);
}

// The cases cover an unknown column, a row past the end, and a row shorter than the column list.
// The text is compared before and after to show that nothing was partly written.
TEST(SetFieldValForDoc, FailuresLeaveDocumentUnchanged) {
  struct Case {
    int64_t row;
    const char* col;
    const char* prefix;
  } cases[] = {
      {0, "User", "xnjsr: Not Found"},
      {5, "user", "sdfg9e: "},
      {1, "pwd", "qv3mzt: "},  // row shorter than the column list
  };
  for (const auto& c : cases) {
    ezjson::Map doc = Doc();
    std::string before = Text(doc);
    errs::Error err = SetFieldValForDoc(doc, c.row, c.col, "x");
    EXPECT_TRUE(err.text().starts_with(c.prefix)) << err.text();
    EXPECT_EQ(Text(doc), before);
  }
}

// The returned row is the document's own array, so writing element 0 changes what the "user" field
// reads. An out-of-range row gives bekxlf and an empty row.
TEST(GetRowFromDoc, RowIsTheOneInsideTheDocument) {
  ezjson::Map doc = Doc();
  auto [row, err] = getRowFromDoc(0, doc);
  ASSERT_FALSE(err);
  (*row)[0] = "changed";
  EXPECT_EQ(StrFieldFromDoc(0, "user", doc).first, "changed");
  auto [none, err2] = getRowFromDoc(2, doc);
  EXPECT_TRUE(errs::HasToken(err2, "bekxlf"));
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kv6api
