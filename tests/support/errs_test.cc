#include "support/errs/errs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace {

// Runs the body with the local zone set to tz, then restores the old zone.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ZoneGuard() { Set(old_ ? old_->c_str() : nullptr); }

 private:
  static void Set(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz ? tz : "");  // empty removes it
    _tzset();
#else
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }

  std::optional<std::string> old_;
};

TEST(ErrsTest, NewClnErrIsMessageTokenAndLocalTime) {
  struct Case {
    const char* tz;
    const char* zone_pattern;
  };
  const Case cases[] = {
      // Zone names of three letters: the form Windows' C library reads too.
      {"UTC0", "Z"},
      {"IST-5:30", "\\+05:30"},
      {"BRT3", "-03:00"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    errs::Error e = errs::NewClnErr("gfj3n4", "port does not exist.");
    std::regex want(std::string("port does not exist\\. - gfj3n4 - "
                                "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d") +
                    c.zone_pattern);
    EXPECT_TRUE(std::regex_match(e.text(), want)) << c.tz << ": " << e.text();
  }
}

TEST(ErrsTest, TraceAppendsOneUntimedLinePerLayer) {
  errs::Error inner("a - t1 - 2024-01-01T00:00:00Z");
  errs::Error e = errs::TraceIfErr(inner, "l1752e", "Getting string");
  e = errs::TraceIfErr(e, "x62p64", "Key is: port");
  EXPECT_EQ(e.text(),
            "a - t1 - 2024-01-01T00:00:00Z\n>Getting string - l1752e\n"
            ">Key is: port - x62p64");
}

TEST(ErrsTest, ErrIfErrWrapsTheTextWithANewTag) {
  errs::Error e = errs::ErrIfErr("w75lxygi4w", errs::Error("bad input"));
  EXPECT_EQ(e.text().rfind("bad input - w75lxygi4w - ", 0), 0u) << e.text();
}

// A layer that passes an error on keeps its kind, so a caller several layers
// up still decides by it; the text grows as before.
TEST(ErrsTest, WrappingKeepsTheKind) {
  const errs::Kind kinds[] = {
      errs::Kind::kOther,          errs::Kind::kEof,
      errs::Kind::kTimeout,        errs::Kind::kBadCredentials,
      errs::Kind::kOutcomeUnknown, errs::Kind::kSecondFactorEnrolled,
  };
  for (errs::Kind kind : kinds) {
    errs::Error inner(kind, "inner");
    errs::Error traced = errs::TraceIfErr(inner, "tmt0h6", "Reading");
    errs::Error retagged = errs::ErrIfErr("d2v0h1", traced);
    errs::Error both = errs::TraceIfErr(retagged, "x62p64", "Key is: port");
    for (const errs::Error& e : {inner, traced, retagged, both}) {
      EXPECT_EQ(e.kind(), kind) << e.text();
      EXPECT_TRUE(e);
    }
    EXPECT_EQ(traced.text(), "inner\n>Reading - tmt0h6");
    EXPECT_TRUE(
        retagged.text().starts_with("inner\n>Reading - tmt0h6 - d2v0h1 - "))
        << retagged.text();
  }
}

TEST(ErrsTest, KindAndTextMakeTheError) {
  EXPECT_EQ(errs::Error("EOF").kind(), errs::Kind::kOther);
  EXPECT_EQ(errs::NewClnErr("gfj3n4", "x").kind(), errs::Kind::kOther);
  EXPECT_EQ(errs::Error().kind(), errs::Kind::kOk);
  // Equal texts of different kinds are different errors.
  EXPECT_NE(errs::Error(errs::Kind::kEof, "EOF"), errs::Error("EOF"));
  EXPECT_EQ(errs::Error(errs::Kind::kEof, "EOF"),
            errs::Error(errs::Kind::kEof, "EOF"));
  // Without a text there is no error, whatever kind was asked for.
  errs::Error empty(errs::Kind::kTimeout, "");
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.kind(), errs::Kind::kOk);
  EXPECT_EQ(empty, errs::Error());
}

TEST(ErrsTest, NoErrorStaysNoError) {
  EXPECT_FALSE(errs::TraceIfErr(errs::Error(), "tag", "msg"));
  EXPECT_FALSE(errs::ErrIfErr("tag", errs::Error()));
  EXPECT_FALSE(errs::HasToken(errs::Error(), ""));
  EXPECT_FALSE(errs::HasToken(errs::Error(), "tag"));
}

TEST(ErrsTest, HasTokenFindsTheTagAnywhere) {
  errs::Error e = errs::TraceIfErr(errs::NewClnErr("d2v0h1", "a"), "tmt0h6",
                                   "Getting interface.");
  EXPECT_TRUE(errs::HasToken(e, "d2v0h1"));
  EXPECT_TRUE(errs::HasToken(e, "tmt0h6"));
  EXPECT_FALSE(errs::HasToken(e, "zzzzzz"));
}

TEST(ErrsDeathTest, FatalPrintsTheTextAndExitsWithOne) {
  EXPECT_EXIT(errs::Fatal("kjehn: no room"), testing::ExitedWithCode(1),
              "kjehn: no room\n");
}

// The handler gets the text and the process still ends with 1; a handler
// that fails fatally itself still ends the process, with its own text.
TEST(ErrsDeathTest, FatalHandsTheTextToTheInstalledHandler) {
  struct Case {
    const char* name;
    errs::FatalHandler handler;
    const char* stderr_regex;
  } cases[] = {
      {"reports",
       [](std::string_view text) {
         std::fprintf(stderr, "handled <%.*s>\n", static_cast<int>(text.size()),
                      text.data());
       },
       "^handled <kjehn: no room>\n$"},
      {"fails itself", [](std::string_view) { errs::Fatal("handler broke"); },
       "^handler broke\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          errs::SetFatalHandler(c.handler);
          errs::Fatal("kjehn: no room");
        },
        testing::ExitedWithCode(1), c.stderr_regex);
  }
}

}  // namespace
