// Trying again while another program holds a file: how often, how long the
// pauses are, what ends the waiting, and what the caller is told.
#include "platform/in_use.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util/held_files_env.h"
#include "test_util/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(InUseTest, PausesDoubleUntilTheFileIsFreeOrTheBoundIsSpent) {
  struct Case {
    const char* name;
    int refusals;          // kInUse answers before success; -1: never free
    errs::Kind otherwise;  // the answer after them
    std::vector<Ms> pauses;
    errs::Kind want;
  } cases[] = {
      {"free at once", 0, errs::Kind::kOk, {}, errs::Kind::kOk},
      {"free after three tries",
       3,
       errs::Kind::kOk,
       {5ms, 10ms, 20ms},
       errs::Kind::kOk},
      // The last pause is cut to what is left of the bound.
      {"never free",
       -1,
       errs::Kind::kOk,
       {5ms, 10ms, 20ms, 40ms, 25ms},
       errs::Kind::kInUse},
      // Any other failure is no reason to wait.
      {"another error", 0, errs::Kind::kOther, {}, errs::Kind::kOther},
      {"another error after a refusal",
       1,
       errs::Kind::kOther,
       {5ms},
       errs::Kind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ms> pauses;
    InUseBackOff b;
    b.total = 100ms;
    b.sleep = [&](Ms d) { pauses.push_back(d); };
    int calls = 0;
    errs::Error err = RetryWhileInUse(b, [&] {
      ++calls;
      if (c.refusals < 0 || calls <= c.refusals) {
        return errs::Error(errs::Kind::kInUse, "rename x: in use");
      }
      return errs::Error(c.otherwise,
                         c.otherwise == errs::Kind::kOk ? "" : "no");
    });
    EXPECT_EQ(err.kind(), c.want) << err.text();
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(calls, static_cast<int>(c.pauses.size()) + 1);
    if (c.want == errs::Kind::kInUse) {
      EXPECT_EQ(err.text(), "rename x: in use (still in use after 100 ms)");
    }
  }
}

// The wrapper waits on every file call, returning what the call returns.
TEST(InUseTest, TheRetryingEnvWaitsForAHeldFile) {
  test_util::TempDir tmp("in_use");
  const std::filesystem::path f = tmp.path() / "msg000000001";
  test_util::HeldFilesEnv held(Env::Default());
  int paused = 0;
  InUseRetryEnv env(&held, InUseBackOff{1ms, 50ms, [&](Ms) { ++paused; }});

  held.Hold(f, 2);
  ASSERT_FALSE(WriteFileDurably(&env, tmp.path() / "tmp", f, "abc"));
  held.Hold(f, 2);
  auto [text, readErr] = env.ReadFile(f, 10);
  EXPECT_FALSE(readErr) << readErr.text();
  EXPECT_EQ(text, "abc");
  held.Hold(f, 2);
  auto [file, openErr] = env.OpenSequentialFile(f);
  EXPECT_FALSE(openErr) << openErr.text();
  file.reset();
  held.Hold(f, 2);
  EXPECT_FALSE(env.Remove(f));
  EXPECT_FALSE(env.Stat(f).first.exists);
  EXPECT_EQ(paused, 8);

  // Held for good: the refusal comes back once the bound is spent.
  ASSERT_FALSE(env.AppendFile(f, "x", 0644));
  held.Hold(f);
  errs::Error err = env.Remove(f);
  EXPECT_EQ(err.kind(), errs::Kind::kInUse);
  EXPECT_TRUE(env.Stat(f).first.exists);
}

}  // namespace
}  // namespace platform
