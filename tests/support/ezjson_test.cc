/*
 * Tests for ezjson, which decodes JSON text into a shared Map, writes it back in compact or
 * indented form, and reads and sets values by key path with tagged, traced errors. MustDecode and
 * Compact wrap Decode and Byteify and fail the test on any error, and Untimed drops the time stamp
 * so error texts compare exactly. The path tests share one fixture document, and gtest builds a
 * fresh fixture for each TEST_F. Containers handed back by the getters are the ones inside the
 * document, so writing through them changes the document.
 */
#include "support/ezjson/ezjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <streambuf>
#include <string>

namespace ezjson {
namespace {

// The error text without the time stamp of its first line.
std::string Untimed(const errs::Error& e) {
  // Example: "a - t1 - 2024-01-01T00:00:00Z\n>Getting string - l1752e" has first line "a - t1 -
  // 2024-01-01T00:00:00Z". Its last " - " sits before the time, so the result is "a - t1\n>Getting
  // string - l1752e". Only the first line carries a time; the traced lines are kept whole.
  std::string t = e.text();
  size_t nl = t.find('\n');
  std::string first = t.substr(0, nl);
  size_t cut = first.rfind(" - ");
  // With no newline, nl is npos, so first is the whole text and nothing follows it.
  std::string rest = nl == std::string::npos ? "" : t.substr(nl);
  return first.substr(0, cut) + rest;
}

// The map is returned even when Decode failed, so the test carries on with the empty map a failed
// Decode gives back.
Map MustDecode(std::string_view text) {
  auto [m, err] = Decode(text);
  EXPECT_FALSE(err) << err.text();
  return m;
}

std::string Compact(const Map& m) {
  // The false argument asks for the compact form; on failure the text is "".
  auto [text, err] = Byteify(m, false);
  EXPECT_FALSE(err) << err.text();
  return text;
}

// ---- Reading and writing ----------------------------------------------------

TEST(EzjsonCodecTest, CompactRoundTripKeepsNumberTextAndSortsKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Number text is kept as read (1.50, 1e3, -0.0, a value past int64). Keys sort by byte, so "" <
  // "B" < "a" < "b" < "é", whose first UTF-8 byte is above 'b'. A repeated key keeps its last
  // value, top-level null becomes an empty map, and text after the first value is ignored.
  const Case cases[] = {
      {R"({"port": 8080})", R"({"port":8080})"},
      {R"({"x": 1.50, "e": 1e3, "n": -0.0, "big": 123456789012345678901234})",
       R"({"big":123456789012345678901234,"e":1e3,"n":-0.0,"x":1.50})"},
      {R"({"b": 1, "B": 2, "a": 3, "": 4, "é": 5})",
       R"({"":4,"B":2,"a":3,"b":1,"é":5})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},
      {R"({"t": true, "f": false, "z": null, "s": "x", "l": [1, [], {}]})",
       R"({"f":false,"l":[1,[],{}],"s":"x","t":true,"z":null})"},
      {R"({"a": 1} trailing text is ignored)", R"({"a":1})"},
      {"null", "{}"},
      {"  {}  ", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compact(MustDecode(c.in)), c.out) << c.in;
  }
}

TEST(EzjsonCodecTest, StringsAndKeysAreEscaped) {
  struct Case {
    std::string in;  // a JSON string literal's content as read
    const char* out;
  };
  const Case cases[] = {
      {"T>", R"("T\u003e")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"ünï €", "\"ünï €\""},
  };
  for (const Case& c : cases) {
    // The same string serves as key and as value, so both are checked against one escaped form.
    Map m;
    (*m)[c.in] = c.in;
    std::string want = std::string("{") + c.out + ":" + c.out + "}";
    EXPECT_EQ(Compact(m), want);
    // Reading the output back gives the same text.
    auto [back, err] = GetString(MustDecode(want), {c.in});
    EXPECT_EQ(back, c.in) << err.text();
  }
}

TEST(EzjsonCodecTest, IndentedFormsByteForByte) {
  // The key "T>" must be escaped in every form, and 1.50 keeps its trailing zero.
  Map m = MustDecode(
      R"({"b": {"y": [1, "s"], "x": {}}, "a": [], "T>": 1.50, "c": [{}]})");
  // Values set from program types sit beside decoded ones and must write in the same way.
  SetInterface(m, IntList{28, 13}, {"ints"});
  SetInterface(m, int64_t{-7}, {"i"});

  auto [tabbed, err] = Byteify(m, true);
  ASSERT_FALSE(err) << err.text();
  // The indented form uses one tab per level and ": " after each key, and keeps empty containers
  // on one line.
  EXPECT_EQ(tabbed,
            "{\n"
            "\t\"T\\u003e\": 1.50,\n"
            "\t\"a\": [],\n"
            "\t\"b\": {\n"
            "\t\t\"x\": {},\n"
            "\t\t\"y\": [\n"
            "\t\t\t1,\n"
            "\t\t\t\"s\"\n"
            "\t\t]\n"
            "\t},\n"
            "\t\"c\": [\n"
            "\t\t{}\n"
            "\t],\n"
            "\t\"i\": -7,\n"
            "\t\"ints\": [\n"
            "\t\t28,\n"
            "\t\t13\n"
            "\t]\n"
            "}");

  std::ostringstream out;
  PrettyPrint(m, out);
  std::string blanks = tabbed;
  // Each pass replaces one tab. The two blanks put in contain no tab, so the loop ends.
  for (size_t p; (p = blanks.find('\t')) != std::string::npos;) {
    blanks.replace(p, 1, "  ");
  }
  // PrettyPrint gives the same layout as Byteify's indented form, with two blanks for each tab.
  EXPECT_EQ(out.str(), blanks);

  EXPECT_EQ(Compact(m),
            R"({"T\u003e":1.50,"a":[],"b":{"x":{},"y":[1,"s"]},"c":[{}],)"
            R"("i":-7,"ints":[28,13]})");
}

TEST(EzjsonCodecTest, EmptyMapIndentedIsBraces) {
  // An empty map is written as "{}" with no newline between the braces.
  auto [text, err] = Byteify(Map(), true);
  EXPECT_EQ(text, "{}");
  EXPECT_FALSE(err);
}

TEST(EzjsonCodecTest, ProgramValuesAreWritten) {
  Map inner;
  (*inner)["k"] = true;
  Map m;
  (*m)["d"] = 2.5;
  (*m)["w"] = 3.0;
  (*m)["maps"] = MapList{inner, Map()};
  (*m)["max"] = std::numeric_limits<int64_t>::min();
  // A double with a whole value, such as 3.0, is written as "3". The least int64 is written with
  // all its digits, and a MapList becomes an array of objects.
  EXPECT_EQ(Compact(m),
            R"({"d":2.5,"maps":[{"k":true},{}],"max":-9223372036854775808,)"
            R"("w":3})");
}

TEST(EzjsonCodecTest, UnencodableValuesFailWithTheFormsTag) {
  // NaN, infinity, and number text that is not a number (including empty text) cannot be written
  // as JSON.
  const Value bad[] = {std::nan(""), HUGE_VAL, NumberText{"12abc"},
                       NumberText{""}};
  for (const Value& v : bad) {
    Map m;
    (*m)["a"] = MapList{Map()};
    // The bad value is placed under a new map, so the failure has to come up from a nested level.
    SetInterface(m, v, {"a2", "deep"});
    // The compact and indented writers each fail with their own tag and give back no partial text.
    auto [compact, cerr] = Byteify(m, false);
    EXPECT_TRUE(errs::HasToken(cerr, "y9xl0j")) << cerr.text();
    EXPECT_EQ(compact, "");
    auto [tabbed, terr] = Byteify(m, true);
    EXPECT_TRUE(errs::HasToken(terr, "awuw6r")) << terr.text();
    EXPECT_EQ(tabbed, "");

    // PrettyPrint writes nothing at all to its sink.
    std::ostringstream out;
    PrettyPrint(m, out);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(EzjsonCodecTest, BadInputFailsWithTheReaderTag) {
  // Decode requires a top-level object: arrays, strings, numbers and true are refused. So are
  // unclosed or malformed input, leading zeros, single quotes and NaN. Nesting 100000 deep,
  // whether at the top or under a key, must also fail with the reader tag.
  const std::string cases[] = {
      "",
      "[]",
      "\"text\"",
      "8080",
      "true",
      "{",
      R"({"a": 1)",
      R"({"a": })",
      R"({"a" 1})",
      R"({'a': 1})",
      R"({"a": 01})",
      R"({"a": NaN})",
      std::string(100000, '['),
      "{\"a\":" + std::string(100000, '{'),
      "{\"a\":" + std::string(100000, '['),
  };
  for (const std::string& in : cases) {
    auto [m, err] = Decode(in);
    EXPECT_TRUE(errs::HasToken(err, "w75lxygi4w"))
        << in.substr(0, 20) << ": " << err.text();
    // A failed Decode always hands back an empty map, never part of a document.
    EXPECT_TRUE(m->empty()) << in.substr(0, 20);
  }
}

TEST(EzjsonCodecTest, NestingUpToTheLimitRoundTrips) {
  // 510 nested arrays inside the outer object must decode, deep copy and write back byte for byte.
  std::string deep =
      "{\"a\":" + std::string(510, '[') + std::string(510, ']') + "}";
  Map m = MustDecode(deep);
  auto [copy, err] = DeepCopy(m);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(Compact(copy), deep);
}

// Endless white space: the reader must give up instead of reading forever.
class EndlessBlanks : public std::streambuf {
 protected:
  // Each refill hands the same 4096 blanks back again, so the stream never reaches end of file.
  int_type underflow() override {
    setg(buf_, buf_, buf_ + sizeof buf_);
    return ' ';
  }

 private:
  char buf_[4096] = {};
  static_assert(' ' == 32);

 public:
  EndlessBlanks() { std::fill(std::begin(buf_), std::end(buf_), ' '); }
};

// Without a bound on the input size, Decode would keep skipping blanks forever and this test would
// hang.
TEST(EzjsonCodecTest, InputSizeIsBounded) {
  EndlessBlanks blanks;
  std::istream in(&blanks);
  auto [m, err] = Decode(in);
  EXPECT_TRUE(errs::HasToken(err, "w75lxygi4w")) << err.text();
}

TEST(EzjsonCodecTest, StreamReadingStopsAfterTheFirstValue) {
  // Only the first object is used; the second one that follows it is ignored.
  std::istringstream in(R"({"port": 8080}{"port": 1})");
  auto [m, err] = Decode(in);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Compact(m), R"({"port":8080})");
}

// ---- Path access
// -------------------------------------------------------------

class EzjsonPathTest : public testing::Test {
 protected:
  // The document covers each kind of value. "huge" is one past the int64 maximum and "least" is
  // the int64 minimum. "holey" holds a null, and "Rows" mixes arrays with a plain string.
  Map doc = MustDecode(R"({
    "port": 8080, "half": 1.5, "kilo": 1e3, "text": "8080", "yes": true,
    "truth": "true", "nothing": null, "huge": 9223372036854775808,
    "least": -9223372036854775808,
    "o": {"i": {"cmds": {"x": 1}}, "s": "str"},
    "bytes": [11], "pair": [28, 13], "none": [], "mixed": [1, "x"],
    "maps": [{"a": 1}, {}], "holey": [{}, null],
    "Rows": [[1, "a"], [2, "b"], "flat"]
  })");
};

TEST_F(EzjsonPathTest, GetMapWalksMapsAndReportsWhereItStopped) {
  // An empty path gives back the document itself.
  auto [root, err] = GetMap(doc, {});
  EXPECT_TRUE(root.SameAs(doc));
  EXPECT_FALSE(err);

  auto [i, ierr] = GetMap(doc, {"o", "i"});
  EXPECT_FALSE(ierr);
  (*i)["new"] = 1;
  EXPECT_EQ(GetInt(doc, {"o", "i", "new"}).first, 1);

  // A missing key gives back the last map reached ("o") together with the error.
  auto [at, merr] = GetMap(doc, {"o", "missing", "x"});
  EXPECT_EQ(Untimed(merr), "missing does not exist - d2v0h1");
  auto [o, oerr] = GetMap(doc, {"o"});
  EXPECT_TRUE(at.SameAs(o));

  // A null counts as missing. Here that is the first key, so the document itself comes back.
  auto [first, ferr] = GetMap(doc, {"nothing"});
  EXPECT_EQ(Untimed(ferr), "nothing does not exist - d2v0h1");
  EXPECT_TRUE(first.SameAs(doc));

  // A value that is not a map gives a new empty map, not a map from the document.
  auto [none, nerr] = GetMap(doc, {"o", "s"});
  EXPECT_EQ(Untimed(nerr), "s not a map - j3tprh");
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none.SameAs(doc));
}

TEST_F(EzjsonPathTest, GetInterfaceErrors) {
  struct Case {
    Path path;
    const char* want;
  };
  // A last key that is missing or null gives gfj3n4, whose text ends in a period. A failure
  // earlier on the path is GetMap's error, traced with tmt0h6. Every failure gives back Value("").
  const Case cases[] = {
      {{}, "Path is required - v6v3ai"},
      {{"port2"}, "port2 does not exist. - gfj3n4"},
      {{"nothing"}, "nothing does not exist. - gfj3n4"},
      {{"o", "nope"}, "nope does not exist. - gfj3n4"},
      {{"nope", "x"},
       "nope does not exist - d2v0h1\n>Getting interface. - tmt0h6"},
      {{"o", "s", "x"}, "s not a map - j3tprh\n>Getting interface. - tmt0h6"},
  };
  for (const Case& c : cases) {
    auto [v, err] = GetInterface(doc, c.path);
    EXPECT_EQ(Untimed(err), c.want);
    EXPECT_EQ(v, Value(""));
  }
}

TEST_F(EzjsonPathTest, GetInterfaceHandsBackContainersByReference) {
  auto [v, err] = GetInterface(doc, {"pair"});
  ASSERT_TRUE(v.Is<Array>());
  (*v.If<Array>())->push_back(1);
  EXPECT_EQ(GetArrayOfInts(doc, {"pair"}).first, (IntList{28, 13, 1}));
}

TEST_F(EzjsonPathTest, GetStringExampleText) {
  auto [s, err] = GetString(doc, {"port2"});
  EXPECT_EQ(s, "");
  EXPECT_EQ(Untimed(err),
            "port2 does not exist. - gfj3n4\n>Getting string - l1752e");
  // GetString adds exactly one traced layer, so the text has one newline.
  EXPECT_EQ(std::count(err.text().begin(), err.text().end(), '\n'), 1);
}

TEST_F(EzjsonPathTest, ScalarGetters) {
  EXPECT_EQ(GetString(doc, {"o", "s"}),
            std::make_pair(std::string("str"), errs::Error()));
  EXPECT_EQ(GetBool(doc, {"yes"}), std::make_pair(true, errs::Error()));

  struct Case {
    const char* what;
    errs::Error err;
    const char* want;
  };
  // The getters do not convert: a number is not a string and "true" is not a bool. A failed
  // GetBool gives false.
  const Case cases[] = {
      {"string of number", GetString(doc, {"port"}).second,
       "port is not a string. - mu3n13"},
      {"string of null", GetString(doc, {"nothing"}).second,
       "nothing does not exist. - gfj3n4\n>Getting string - l1752e"},
      {"bool of text", GetBool(doc, {"truth"}).second,
       "truth is not a bool - z44u2v"},
      {"bool missing", GetBool(doc, {"nope"}).second,
       "nope does not exist. - gfj3n4\n>Getting bool. - cdqmrr"},
  };
  for (const Case& c : cases) EXPECT_EQ(Untimed(c.err), c.want) << c.what;
  EXPECT_EQ(GetBool(doc, {"truth"}).first, false);
}

TEST_F(EzjsonPathTest, GetInt) {
  struct Case {
    const char* key;
    int64_t want;
    const char* err;  // untimed, "" for none
  };
  // Only integer number text fits: 1.5, 1e3 and values past int64 are refused with the text as
  // read. A string is not parsed. A missing key gets its own trace line, shown as it stands.
  const Case cases[] = {
      {"port", 8080, ""},
      {"least", std::numeric_limits<int64_t>::min(), ""},
      {"half", 0, "number is not an int: 1.5 - mmkurv\n>Key is half - nhgx12"},
      {"kilo", 0, "number is not an int: 1e3 - mmkurv\n>Key is kilo - nhgx12"},
      {"huge", 0,
       "number is not an int: 9223372036854775808 - mmkurv\n"
       ">Key is huge - nhgx12"},
      {"text", 0,
       "value is type string, not an int. - pjex5i\n>Key is text - nhgx12"},
      {"nothing", 0, "nothing does not exist. - gfj3n4\n>Setting int - c2z0js"},
  };
  for (const Case& c : cases) {
    auto [i, err] = GetInt(doc, {c.key});
    EXPECT_EQ(i, c.want) << c.key;
    EXPECT_EQ(err ? Untimed(err) : "", c.err) << c.key;
  }
}

TEST(EzjsonIntTest, IfaceToInt) {
  struct Case {
    Value v;
    int64_t want;
    const char* err;  // untimed, "" for none
  };
  // A double converts only when it is whole and within range. -2^63 fits; 2^63, 2.5 and NaN fail
  // with mpsrtu. Number text must be written as an integer, so "1.0" fails. Other types are named
  // in the error.
  const Case cases[] = {
      {int64_t{-5}, -5, ""},
      {3.0, 3, ""},
      {-2.0, -2, ""},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min(), ""},
      {NumberText{"-12"}, -12, ""},
      {NumberText{"1.0"}, 0, "number is not an int: 1.0 - mmkurv"},
      {2.5, 0, "number is out of range: 2.5 - mpsrtu"},
      {9223372036854775808.0, 0,
       "number is out of range: 9223372036854775808 - mpsrtu"},
      {std::nan(""), 0, "number is out of range: nan - mpsrtu"},
      {Value(), 0, "value is type null, not an int. - pjex5i"},
      {true, 0, "value is type bool, not an int. - pjex5i"},
      {Map(), 0, "value is type map, not an int. - pjex5i"},
  };
  for (const Case& c : cases) {
    auto [i, err] = IfaceToInt(c.v);
    EXPECT_EQ(i, c.want) << c.err;
    EXPECT_EQ(err ? Untimed(err) : "", c.err);
  }
}

TEST_F(EzjsonPathTest, GetArrayOfInts) {
  struct Case {
    const char* key;
    IntList want;
    const char* err;
  };
  // An empty array gives an empty list with no error. An array with a non-number names the
  // element's type (jgqlcl), and a value that is not an array names its own type (fdrtdg).
  const Case cases[] = {
      {"bytes", {11}, ""},
      {"pair", {28, 13}, ""},
      {"none", {}, ""},
      {"mixed", {}, "mixed is not an array of int.string - jgqlcl"},
      {"port", {}, "port is not an array of int.number - fdrtdg"},
      {"nope", {}, "nope does not exist. - gfj3n4\n>Getting array. - zlkhfh"},
  };
  for (const Case& c : cases) {
    auto [list, err] = GetArrayOfInts(doc, {c.key});
    EXPECT_EQ(list, c.want) << c.key;
    EXPECT_EQ(err ? Untimed(err) : "", c.err) << c.key;
  }
  SetInterface(doc, IntList{1, 2}, {"placed"});
  EXPECT_EQ(GetArrayOfInts(doc, {"placed"}).first, (IntList{1, 2}));
}

TEST_F(EzjsonPathTest, GetArrayOfMaps) {
  auto [maps, err] = GetArrayOfMaps(doc, {"maps"});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(maps.size(), 2u);
  (*maps[1])["set"] = "through the list";
  EXPECT_EQ(GetString(doc, {"maps"}).second.ok(), false);
  auto [again, aerr] = GetArrayOfMaps(doc, {"maps"});
  EXPECT_TRUE(again[1].SameAs(maps[1]));
  EXPECT_EQ(again[1]->count("set"), 1u);

  struct Case {
    const char* key;
    const char* err;
  };
  // A null element or an int element fails with ggxsfh; a value that is not an array fails with
  // c0dxq4.
  const Case cases[] = {
      {"holey", "holey is not an array of maps. - ggxsfh"},
      {"pair", "pair is not an array of maps. - ggxsfh"},
      {"o", "o is not an array of maps. - c0dxq4"},
      {"nope", "nope does not exist. - gfj3n4\n>Getting array. - y0ezzo"},
  };
  for (const Case& c : cases) {
    auto [list, lerr] = GetArrayOfMaps(doc, {c.key});
    EXPECT_TRUE(list.empty()) << c.key;
    EXPECT_EQ(Untimed(lerr), c.err) << c.key;
  }

  Map a;
  SetInterface(doc, MapList{a}, {"placed"});
  // A placed MapList gives back the very Map object that was put in.
  EXPECT_TRUE(GetArrayOfMaps(doc, {"placed"}).first.at(0).SameAs(a));
}

TEST_F(EzjsonPathTest, GetRowArrayReturnsTheRowInsideTheDocument) {
  // The row is an array inside the document's array, so changing it changes the document.
  auto [row, err] = GetRowArray(doc, 1, {"Rows"});
  ASSERT_FALSE(err) << err.text();
  (*row)[1] = "changed";
  EXPECT_EQ(Compact(doc).find(R"("Rows":[[1,"a"],[2,"changed"],"flat"])") !=
                std::string::npos,
            true);

  struct Case {
    int64_t row;
    const char* key;
    const char* err;
  };
  // Rows has three elements, so 3 and -1 are out of bounds. Element 2 is a string, and a map in
  // place of the array gets the same iwritf tag.
  const Case cases[] = {
      {3, "Rows", "Rows row_num is out of bounds. - bekxlf"},
      {-1, "Rows", "Rows row_num is out of bounds. - bekxlf"},
      {2, "Rows", "Rows is not an array of interface. - iwritf"},
      {0, "o", "o is not an array of interface. - iwritf"},
      {0, "nope", "nope does not exist. - gfj3n4\n>Getting array. - dfghyu"},
  };
  for (const Case& c : cases) {
    auto [r, rerr] = GetRowArray(doc, c.row, {c.key});
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(Untimed(rerr), c.err) << c.row;
  }
}

TEST(EzjsonSetTest, SetInterfaceCreatesKeepsAndRefuses) {
  struct Case {
    const char* before;
    Path path;
    const char* after;
    const char* err;
  };
  // Missing maps along the path are created, siblings are kept, a null is replaced by a map, and a
  // final scalar is overwritten. A string or array in the way stops the set and leaves the
  // document as it was.
  const Case cases[] = {
      {"{}", {"a", "b", "c"}, R"({"a":{"b":{"c":"v"}}})", ""},
      {R"({"a":{"x":1,"b":{"y":2}}})",
       {"a", "b", "c"},
       R"({"a":{"b":{"c":"v","y":2},"x":1}})",
       ""},
      {R"({"a":null})", {"a", "b"}, R"({"a":{"b":"v"}})", ""},
      {R"({"a":{"b":1}})", {"a", "b"}, R"({"a":{"b":"v"}})", ""},
      {R"({"a":"s"})",
       {"a", "b", "c"},
       R"({"a":"s"})",
       "a not a map - j3tprh\n>Key is: a - x62p64"},
      {R"({"a":{"b":[]}})",
       {"a", "b", "c"},
       R"({"a":{"b":[]}})",
       "b not a map - j3tprh\n>Key is: a - x62p64"},
      {R"({"a":1})", {}, R"({"a":1})", "Path is required - nic0hc"},
  };
  for (const Case& c : cases) {
    Map m = MustDecode(c.before);
    errs::Error err = SetInterface(m, "v", c.path);
    EXPECT_EQ(Compact(m), c.after) << c.before;
    EXPECT_EQ(err ? Untimed(err) : "", c.err) << c.before;
  }
}

TEST(EzjsonSetTest, SetStringTracesFailures) {
  Map m = MustDecode(R"({"a":"s"})");
  // SetString adds its own layer on top of SetInterface's trace.
  EXPECT_EQ(Untimed(SetString(m, "v", {"a", "b"})),
            "a not a map - j3tprh\n>Key is: a - x62p64\n"
            ">Setting string - ihntfb");
  EXPECT_FALSE(SetString(m, "v", {"c"}));
  EXPECT_EQ(GetString(m, {"c"}).first, "v");
}

TEST(EzjsonCycleTest, CopyIsIndependentAndPlain) {
  Map src = MustDecode(R"({"o":{"i":[{"x":1.50}]}})");
  SetInterface(src, IntList{28, 13}, {"ints"});
  SetInterface(src, MapList{Map()}, {"maps"});

  // The copy writes the same text as the source. Its values are plain decoded ones, though: an
  // IntList comes back as an Array of NumberText, and a MapList as an Array.
  auto [copy, err] = DeepCopy(src);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Compact(copy), Compact(src));

  auto [ints, ierr] = GetInterface(copy, {"ints"});
  ASSERT_TRUE(ints.Is<Array>());
  EXPECT_EQ((**ints.If<Array>())[0], Value(NumberText{"28"}));
  EXPECT_TRUE(GetInterface(copy, {"maps"}).first.Is<Array>());

  // Changes to the copy, including a new key, must leave the source unchanged.
  SetString(copy, "changed", {"o", "i"});
  SetString(copy, "new", {"o", "added"});
  EXPECT_EQ(Compact(src),
            R"({"ints":[28,13],"maps":[{}],"o":{"i":[{"x":1.50}]}})");
}

TEST(EzjsonCycleTest, UnencodableDocumentComesBackItself) {
  Map src;
  (*src)["bad"] = std::nan("");
  // On failure, DeepCopy hands back the source itself. Its error carries the compact writer's tag
  // plus a "Cycling" layer, so the copy goes through compact encoding.
  auto [same, err] = DeepCopy(src);
  EXPECT_TRUE(same.SameAs(src));
  EXPECT_TRUE(errs::HasToken(err, "y9xl0j"));
  EXPECT_TRUE(errs::HasToken(err, "c2byil"));
  EXPECT_NE(err.text().find("\n>Cycling - c2byil"), std::string::npos);
}

}  // namespace
}  // namespace ezjson
