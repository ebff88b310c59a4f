#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/env.h"
#include "settings/filesettings.h"
#include "test_util/fake_clock_env.h"
#include "test_util/files.h"
#include "test_util/log_capture.h"
#include "test_util/temp_dir.h"

namespace settings {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kDefaults[] =
    R"({"2faKey":"","domain":"domain name or pk goes here",)"
    R"("host":"server host name goes here","mllpEndBytes":[28,13],)"
    R"("mllpReplyBytes":[28,13],"mllpStartBytes":[11],"port":"","prefix":"",)"
    R"("pwd":"user password goes here","skipAck":false,"useTls":true,)"
    R"("user":"user name goes here"})";

std::string Compact(const ezjson::Map& m) {
  return ezjson::Byteify(m, false).first;
}

// A fresh data directory (not yet created) and a clock the test moves.
class SettingsTest : public testing::Test {
 protected:
  SettingsTest() {
    clock_.SetSteadyNow(steady_clock::time_point() + std::chrono::hours(1));
  }
  SettingsOptions Opts() {
    SettingsOptions o;
    o.dataDir = dir;
    o.reloadAfter = milliseconds(5000);
    o.env = &clock_;
    return o;
  }
  fs::path File() const { return dir / "conninfo.json"; }
  void Advance(milliseconds d) { clock_.Advance(d); }
  void HandWrite(std::string_view text) {
    ASSERT_FALSE(ensureDir(dir));
    test_util::WriteFile(File(), std::string(text));
  }

  test_util::TempDir tmp{"settings"};
  fs::path root = tmp.path(), dir = root / "mllp";
  test_util::FakeClockEnv clock_;
};

TEST_F(SettingsTest, DefaultsWithoutAFileAndNothingWritten) {
  Settings s(Opts());
  EXPECT_TRUE(fs::is_directory(dir));
  ezjson::Map m = s.Get();
  EXPECT_EQ(Compact(m), kDefaults);
  EXPECT_EQ(m->size(), 12u);
  EXPECT_EQ(m->count("logAck"), 0u);
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(Compact(DefaultSettings()), kDefaults);
}

TEST_F(SettingsTest, FirstSaveCreatesAPrivateFileInWrittenForm) {
  Settings s(Opts());
  ezjson::Map m = s.Get();
  ezjson::SetInterface(m, false, {"logAck"});
  ezjson::SetString(m, "a<b>&c", {"pwd"});
  ASSERT_FALSE(s.Save(m));

  std::string text = test_util::ReadFile(File());
  EXPECT_EQ(text.rfind("{\n  \"2faKey\": \"\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("  \"mllpEndBytes\": [\n    28,\n    13\n  ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("pwd": "a\u003cb\u003e\u0026c")"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the settings file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);

  EXPECT_EQ(ezjson::GetString(s.Get(), {"pwd"}).first, "a<b>&c");
}

// A save keeps a mode an administrator narrowed, but the password never
// becomes readable by the group or others through it.
TEST_F(SettingsTest, ASaveKeepsANarrowerModeButClosesAWiderOne) {
  // (0400 last: a file its owner may not write is not written by hand.)
  for (auto [before, after] :
       {std::pair{0640u, 0600u}, {0644u, 0600u}, {0400u, 0400u}}) {
    HandWrite(R"({"user": "u"})");
    ASSERT_EQ(chmod(File().c_str(), before), 0);
    Settings s(Opts());
    ASSERT_FALSE(s.Save(s.Get()));
    struct stat st;
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, after) << std::oct << before;
  }
}

TEST_F(SettingsTest, ReloadOnlyWhenStrictlyOlderThanReloadAfter) {
  HandWrite(R"({"user": "first"})");
  Settings s(Opts());
  HandWrite(R"({"user": "second"})");
  Advance(milliseconds(5000));
  EXPECT_EQ(ezjson::GetString(s.Get(), {"user"}).first, "first");
  Advance(milliseconds(1));
  EXPECT_EQ(ezjson::GetString(s.Get(), {"user"}).first, "second");

  // The reload reset the age: the next change waits again.
  HandWrite(R"({"user": "third"})");
  Advance(milliseconds(10));
  EXPECT_EQ(ezjson::GetString(s.Get(), {"user"}).first, "second");

  // A vanished file means the defaults again.
  fs::remove(File());
  Advance(milliseconds(6000));
  EXPECT_EQ(Compact(s.Get()), kDefaults);
}

TEST_F(SettingsTest, SaveThatCannotWriteKeepsTheNewMapUntilReload) {
  HandWrite(R"({"user": "old"})");
  Settings s(Opts());
  ezjson::Map m = s.Get();
  ezjson::SetString(m, "new", {"user"});
  // A directory where the file should be: the save fails, and the load
  // counts the name as absent.
  fs::remove(File());
  fs::create_directory(File());
  errs::Error err = s.Save(m);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("conninfo.json"), std::string::npos) << err.text();
  EXPECT_EQ(ezjson::GetString(s.Get(), {"user"}).first, "new");
  Advance(milliseconds(5001));
  EXPECT_EQ(Compact(s.Get()), kDefaults);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
}

TEST_F(SettingsTest, UnknownKeysAndNumberTextSurvive) {
  const char* kHandWritten =
      R"({"zzz": {"rate": 1.50, "n": [1e3]}, "user": "u", "port": "80"})";
  const std::string kZzz =
      "  \"zzz\": {\n"
      "    \"n\": [\n"
      "      1e3\n"
      "    ],\n"
      "    \"rate\": 1.50\n"
      "  }\n"
      "}";
  struct Case {
    const char* name;
    std::function<errs::Error(Settings&)> save;
    std::string file;
  };
  const Case cases[] = {
      {"save of a copy", [](Settings& s) { return s.Save(s.Get()); },
       "{\n  \"port\": \"80\",\n  \"user\": \"u\",\n" + kZzz},
      {"update of another key",
       [](Settings& s) {
         return s.Update(
             [](const ezjson::Map& m) { ezjson::SetString(m, "p2", {"pwd"}); });
       },
       "{\n  \"port\": \"80\",\n  \"pwd\": \"p2\",\n  \"user\": \"u\",\n" +
           kZzz},
  };
  for (const Case& c : cases) {
    HandWrite(kHandWritten);
    Settings s(Opts());
    ASSERT_FALSE(c.save(s)) << c.name;
    EXPECT_EQ(test_util::ReadFile(File()), c.file) << c.name;
    // Readers see them too, still as number text.
    EXPECT_NE(
        Compact(s.Current()->map).find(R"("zzz":{"n":[1e3],"rate":1.50})"),
        std::string::npos)
        << c.name;
  }
}

TEST_F(SettingsTest, CopiesAreIndependent) {
  Settings s(Opts());
  ezjson::Map a = s.Get();
  ezjson::SetString(a, "changed", {"user"});
  (*ezjson::GetInterface(a, {"mllpEndBytes"}).first.If<ezjson::Array>())
      ->clear();
  EXPECT_EQ(Compact(s.Get()), kDefaults);
  // Copies carry number text, whatever the store holds.
  ezjson::Value v = ezjson::GetInterface(s.Get(), {"mllpStartBytes"}).first;
  ASSERT_TRUE(v.Is<ezjson::Array>());
  EXPECT_EQ((**v.If<ezjson::Array>())[0],
            ezjson::Value(ezjson::NumberText{"11"}));
}

TEST_F(SettingsTest, UnencodableMapIsRefusedAndNotKept) {
  Settings s(Opts());
  ezjson::Map m = s.Get();
  (*m)["bad"] = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(errs::HasToken(s.Save(m), "q4fsv8"));
  EXPECT_EQ(Compact(s.Get()), kDefaults);
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(SettingsTest, BrokenFileEndsTheProcessWithTheDecodeError) {
  const char* cases[] = {"[]", R"({"user": "u", "pwd")", ""};
  for (const char* text : cases) {
    HandWrite(text);
    EXPECT_EXIT(Settings{Opts()}, testing::ExitedWithCode(1), "w75lxygi4w")
        << text;
  }
}

// A hand edit gone wrong while the gateway runs: every reload until the
// file is good again logs and reports the error once, the last good settings
// stay in force, and Update refuses to write over the broken file.
TEST_F(SettingsTest, BrokenFileAtReloadKeepsTheLastGoodSettings) {
  HandWrite(R"({"user": "good"})");
  std::vector<std::string> reported;
  SettingsOptions o = Opts();
  o.onReloadError = [&](const errs::Error& e) { reported.push_back(e.text()); };
  Settings s(o);
  test_util::LogCapture log;

  struct Case {
    std::function<void()> breakIt;
    std::string error;  // in the report
  };
  const Case cases[] = {
      {[&] { HandWrite("[]"); }, "w75lxygi4w"},
      // Where the text stops being JSON, counted from 1, for an editor.
      {[&] { HandWrite("{\"user\": \"u\",\n  \"pwd\"}"); },
       "w75lxygi4w: " + File().string() + " line 2 column 8 (byte 21): "},
      {[&] { HandWrite(""); }, "w75lxygi4w"},
      {[&] {  // cannot be examined at all
         fs::remove(File());
         fs::create_symlink("conninfo.json", File());
       },
       "stat "},
  };
  size_t reloads = 0;
  for (const Case& c : cases) {
    c.breakIt();
    Advance(milliseconds(5001));
    EXPECT_EQ(ezjson::GetString(s.Get(), {"user"}).first, "good");
    ++reloads;
    ASSERT_EQ(reported.size(), reloads);
    EXPECT_NE(reported.back().find(c.error), std::string::npos)
        << reported.back();
    // Within the period the broken file is not read again.
    Advance(milliseconds(10));
    EXPECT_EQ(ezjson::GetString(s.Get(), {"user"}).first, "good");
    EXPECT_EQ(reported.size(), reloads);

    errs::Error err = s.Update(
        [](const ezjson::Map& m) { ezjson::SetString(m, "p2", {"pwd"}); });
    EXPECT_TRUE(errs::HasToken(err, "r8bnwe")) << err.text();
    EXPECT_EQ(Compact(s.Get()), R"({"user":"good"})");
    fs::remove(File());
  }
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), reloads);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("v6rkzq Settings not reloaded, the last good "
                             "ones stay: " +
                                 reported[i],
                             0),
              0u)
        << lines[i];
  }

  // Mended: the next reload takes the file's values and reports nothing.
  HandWrite(R"({"user": "mended"})");
  Advance(milliseconds(5001));
  EXPECT_EQ(ezjson::GetString(s.Get(), {"user"}).first, "mended");
  EXPECT_EQ(reported.size(), reloads);
}

TEST_F(SettingsTest, UnexaminableFileEndsTheProcessWithItsError) {
  ASSERT_FALSE(ensureDir(dir));
  fs::create_symlink("conninfo.json", File());  // a loop: stat fails
  EXPECT_EXIT(Settings{Opts()}, testing::ExitedWithCode(1),
              "stat .*conninfo.json: .*");
}

TEST_F(SettingsTest, UpdateKeepsHandEditsAndResetsTheReloadAge) {
  HandWrite(R"({"user": "u"})");
  Settings s(Opts());
  HandWrite(R"({"user": "u", "hand": "edit"})");
  ASSERT_FALSE(s.Update(
      [](const ezjson::Map& m) { ezjson::SetString(m, "p2", {"pwd"}); }));
  EXPECT_EQ(Compact(s.Get()), R"({"hand":"edit","pwd":"p2","user":"u"})");
  EXPECT_NE(test_util::ReadFile(File()).find("\"hand\": \"edit\""),
            std::string::npos);
}

TEST_F(SettingsTest, UpdateWithoutAFileStartsFromTheDefaults) {
  Settings s(Opts());
  ASSERT_FALSE(s.Update([](const ezjson::Map& m) {
    ezjson::SetInterface(m, false, {"logAck"});
  }));
  ezjson::Map m = s.Get();
  EXPECT_EQ(m->size(), 13u);
  Advance(milliseconds(6000));
  EXPECT_EQ(Compact(s.Get()), Compact(m));
}

TEST_F(SettingsTest, UpdateRefusesAFileThatNoLongerDecodes) {
  HandWrite(R"({"user": "u"})");
  Settings s(Opts());
  HandWrite(R"({"user": "u", )");
  errs::Error err = s.Update(
      [](const ezjson::Map& m) { ezjson::SetString(m, "p2", {"pwd"}); });
  EXPECT_TRUE(errs::HasToken(err, "r8bnwe"));
  EXPECT_TRUE(errs::HasToken(err, "w75lxygi4w"));
  EXPECT_EQ(test_util::ReadFile(File()), R"({"user": "u", )");
  EXPECT_EQ(Compact(s.Get()), R"({"user":"u"})");
}

TEST_F(SettingsTest, ConcurrentUpdatesOfDifferentKeysAllSurvive) {
  Settings s(Opts());
  auto bump = [&s](std::string key) {
    for (int i = 1; i <= 20; ++i) {
      ASSERT_FALSE(s.Update([&](const ezjson::Map& m) {
        ezjson::SetInterface(m, int64_t{i}, {key});
      }));
    }
  };
  std::thread a(bump, "a"), b(bump, "b");
  a.join();
  b.join();
  // Read from a second store so the file, not memory, is checked.
  Settings fresh(Opts());
  ezjson::Map m = fresh.Get();
  EXPECT_EQ(ezjson::GetInt(m, {"a"}).first, 20);
  EXPECT_EQ(ezjson::GetInt(m, {"b"}).first, 20);
}

// What each typed member holds for a value of the wrong type, an odd number
// or a missing key; the readers then act as they do on a failed getter
// (learn the framing, take the built-in limit, refuse the sign-in, write
// false for a flag).
TEST_F(SettingsTest, TypedMembersOfMistypedAndMissingKeys) {
  using Ints = std::optional<ezjson::IntList>;
  using Int = std::optional<int64_t>;
  using Str = std::optional<std::string>;
  using Flag = std::optional<bool>;
  struct Case {
    const char* file;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {R"({"port": 80, "user": "u", "2faKey": null})",
       [](const Config& c) {
         EXPECT_EQ(c.port, Str());
         EXPECT_EQ(c.user, Str("u"));
         EXPECT_EQ(c.twoFaKey, Str());
         EXPECT_EQ(c.pwd, Str()) << "missing";
       }},
      {R"({"useTls": "true", "skipAck": 0, "logAck": false})",
       [](const Config& c) {
         EXPECT_EQ(c.useTls, Flag());
         EXPECT_EQ(c.skipAck, Flag());
         EXPECT_EQ(c.logAck, Flag(false));
       }},
      {R"({"mllpStartBytes": [], "mllpEndBytes": [28, "13"],)"
       R"( "mllpReplyBytes": 13})",
       [](const Config& c) {
         EXPECT_EQ(c.mllpStartBytes, Ints(ezjson::IntList{})) << "empty";
         EXPECT_EQ(c.mllpEndBytes, Ints());
         EXPECT_EQ(c.mllpReplyBytes, Ints());
       }},
      {R"({"mllpStartBytes": [11], "mllpEndBytes": [28.0],)"
       R"( "mllpReplyBytes": [-1, 300]})",
       [](const Config& c) {
         EXPECT_EQ(c.mllpStartBytes, Ints(ezjson::IntList{11}));
         EXPECT_EQ(c.mllpEndBytes, Ints()) << "28.0 is no int";
         EXPECT_EQ(c.mllpReplyBytes, Ints(ezjson::IntList{-1, 300}));
       }},
      {R"({"mllpMaxFrameBytes": "100", "mllpFrameBudgetBytes": 1e3,)"
       R"( "mllpFrameTimeoutSeconds": -5})",
       [](const Config& c) {
         EXPECT_EQ(c.mllpMaxFrameBytes, Int());
         EXPECT_EQ(c.mllpFrameBudgetBytes, Int());
         EXPECT_EQ(c.mllpFrameTimeoutSeconds, Int(-5));
       }},
      {R"({"pwdSuffix": ["x"], "pwdNext": "n"})",
       [](const Config& c) {
         EXPECT_EQ(c.pwdSuffix, Str());
         EXPECT_EQ(c.pwdNext, Str("n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HandWrite(c.file);
    Settings s(Opts());
    c.check(*s.Current());
  }
}

TEST_F(SettingsTest, DefaultsAreTypedLikeTheirFileForm) {
  Settings s(Opts());
  std::shared_ptr<const Config> c = s.Current();
  EXPECT_EQ(c->user, "user name goes here");
  EXPECT_EQ(c->useTls, true);
  EXPECT_EQ(c->port, "");
  EXPECT_EQ(c->mllpStartBytes, ezjson::IntList{11});
  EXPECT_EQ(c->mllpEndBytes, (ezjson::IntList{28, 13}));
  EXPECT_EQ(c->skipAck, false);
  EXPECT_EQ(c->logAck, std::nullopt);
  // The map carries number text, as a copy from Get does.
  EXPECT_EQ(Compact(c->map), kDefaults);
  EXPECT_TRUE(ezjson::GetInterface(c->map, {"mllpStartBytes"})
                  .first.Is<ezjson::Array>());
}

// A snapshot is what one load or save made: later saves, reloads and
// updates (from the file or from memory) leave it as it was.
TEST_F(SettingsTest, SnapshotsNeverChange) {
  Settings s(Opts());  // no file: updates start from memory
  std::shared_ptr<const Config> defaults = s.Current();
  ASSERT_FALSE(s.Update(
      [](const ezjson::Map& m) { ezjson::SetInterface(m, true, {"logAck"}); }));
  std::shared_ptr<const Config> updated = s.Current();
  HandWrite(R"({"user": "hand"})");
  Advance(milliseconds(5001));
  std::shared_ptr<const Config> reloaded = s.Current();

  EXPECT_EQ(defaults->logAck, std::nullopt);
  EXPECT_EQ(Compact(defaults->map), kDefaults);
  EXPECT_EQ(updated->logAck, true);
  EXPECT_EQ(updated->user, "user name goes here");
  EXPECT_EQ(reloaded->user, "hand");
  EXPECT_EQ(Compact(reloaded->map), R"({"user":"hand"})");
  // Without a reload or a change, readers share one snapshot.
  EXPECT_EQ(s.Current(), reloaded);
}

// Blocks every directory flush until released, and tells when one waits.
class SlowDiskEnv : public platform::EnvWrapper {
 public:
  explicit SlowDiskEnv(platform::Env* target) : EnvWrapper(target) {}
  errs::Error SyncDir(const fs::path& dir) override {
    entered_.set_value();
    released_.wait();
    return EnvWrapper::SyncDir(dir);
  }
  std::pair<std::unique_ptr<platform::StagedFile>, errs::Error> StageFile(
      const fs::path& path, std::string_view data,
      std::optional<unsigned> mode) override {
    staged = path;
    return EnvWrapper::StageFile(path, data, mode);
  }
  int64_t ProcessId() override { return 4242; }

  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

  fs::path staged;

 private:
  std::promise<void> entered_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// An Update waiting for the disk holds up no reader, not even one whose
// settings are due for a reload; they keep the previous snapshot until the
// saved one is in force.
TEST_F(SettingsTest, ReadersAreNotHeldUpByAnUpdateOnASlowDisk) {
  HandWrite(R"({"user": "old"})");
  SlowDiskEnv env(&clock_);  // on the test's clock
  SettingsOptions o = Opts();
  o.env = &env;
  Settings s(o);
  std::thread updater([&] {
    EXPECT_FALSE(s.Update(
        [](const ezjson::Map& m) { ezjson::SetString(m, "new", {"user"}); }));
  });
  env.WaitEntered();

  auto read = std::async(std::launch::async, [&] {
    std::string fresh = *s.Current()->user;
    Advance(milliseconds(6000));  // due for a reload
    return std::make_pair(fresh, *s.Current()->user);
  });
  // Generous: only a reader stuck behind the flush takes this long.
  bool returned =
      read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  env.Release();
  updater.join();
  ASSERT_TRUE(returned) << "a reader waited for the disk";
  EXPECT_EQ(read.get(), std::make_pair(std::string("old"), std::string("old")));

  EXPECT_EQ(s.Current()->user, "new");
  EXPECT_EQ(env.staged, dir / ".conninfo.json.4242.tmp");
  EXPECT_NE(test_util::ReadFile(File()).find(R"("user": "new")"),
            std::string::npos);
}

TEST_F(SettingsTest, EnsureDir) {
  ASSERT_FALSE(ensureDir(root / "x"));
  EXPECT_FALSE(ensureDir(root / "x")) << "existing directory";
  EXPECT_FALSE(ensureDir(root / "a" / "b" / "c")) << "missing parents";
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));

  test_util::WriteFile(root / "plain", "x");
  EXPECT_TRUE(ensureDir(root / "plain")) << "a file in the way";
  EXPECT_TRUE(ensureDir(root / "plain" / "sub")) << "a file as parent";
  EXPECT_TRUE(fileExists(root / "plain"));
  EXPECT_FALSE(fileExists(root / "x"));
  EXPECT_FALSE(fileExists(root / "none"));
}

TEST(DataDirTest, BesideTheProgram) {
  SetProgramPath("/opt/gateway/bin/kv_hl7socket");
  EXPECT_EQ(DataDir(), fs::path("/opt/gateway/bin/mllp"));
  SetProgramPath("bin/kv_hl7socket");
  EXPECT_EQ(DataDir(), fs::current_path() / "bin" / "mllp");
  SetProgramPath("kv_hl7socket");
  EXPECT_EQ(DataDir(), fs::current_path() / "mllp");
}

}  // namespace
}  // namespace settings
