// The spool writer: numbering of batches and messages, restarts on an
// existing spool, failures, and the durability protocol (temporary name,
// rename) seen from the spool.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "intake/spool_writer.h"
#include "intake_fixture.h"
#include "spool/journal.h"
#include "spool/spool_layout.h"
#include "spool/spool_scan.h"
#include "test_util/fault_injection_env.h"
#include "test_util/held_files_env.h"

namespace intake {
namespace {

using namespace intake_test;

class SpoolWriterTest : public ::testing::Test {
 protected:
  LogCapture log_;
  TempData data_;
  fs::path port_ = data_.dir.path() / "port5932";
  fs::path files_ = port_ / "files";

  std::unique_ptr<SpoolWriter> New(SpoolWriterOptions o = {}) {
    return std::make_unique<SpoolWriter>(port_, o);
  }
  fs::path Msg(int batch, int msg) {
    char b[64];
    std::snprintf(b, sizeof b, "batch%09d/msg%09d", batch, msg);
    return files_ / b;
  }
};

TEST_F(SpoolWriterTest, FirstMessageOfAnEmptyPort) {
  auto writer = New();
  EXPECT_FALSE(fs::exists(files_));  // nothing touched before a message
  testing::internal::CaptureStdout();
  EXPECT_FALSE(writer->Submit("MSH|one\n"));
  EXPECT_FALSE(writer->Submit("MSH|two\n"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");  // through the logger, never the console directly
  EXPECT_EQ(log_.With("Last File Num: ").size(), 1u);
  EXPECT_TRUE(log_.Has("Last File Num: 0"));
  EXPECT_EQ(ReadFile(Msg(1, 1)), "MSH|one\n");
  EXPECT_EQ(ReadFile(Msg(1, 2)), "MSH|two\n");
  EXPECT_EQ(Names(files_ / "batch000000001"),
            (std::vector<std::string>{"msg000000001", "msg000000002"}));
  EXPECT_EQ(fs::status(Msg(1, 1)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write |
                fs::perms::group_read | fs::perms::others_read);
}

TEST_F(SpoolWriterTest, ContinuesAfterTheHighestExistingNumbers) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs, files;  // relative to files/
    std::vector<std::string> want;         // the next two messages
  } cases[] = {
      {"after batch 3 message 7",
       {"batch000000001", "batch000000003"},
       {"batch000000003/msg000000007", "batch000000003/msg000000002"},
       {"batch000000003/msg000000008", "batch000000003/msg000000009"}},
      // The uploader reads names the same way: "batch9" beside batch 10
      // must not make it take batch 9 for the newest.
      {"only batch names the writer makes count",
       {"batch000000002", "BATCH000000010", "batch9", "batch10",
        "batch000000011 - Copy"},
       {},
       {"batch000000002/msg000000001", "batch000000002/msg000000002"}},
      {"ten digits are newer than nine",
       {"batch999999999", "batch1000000000"},
       {},
       {"batch1000000000/msg000000001", "batch1000000000/msg000000002"}},
      {"batch 0 counts as 1",
       {"batch000000000"},
       {},
       {"batch000000001/msg000000001", "batch000000001/msg000000002"}},
      {"only message names the writer makes count",
       {"batch000000004"},
       {"batch000000004/msg1_000", "batch000000004/msgnotes",
        "batch000000004/MSG000000005", "batch000000004/msg000000009 - Copy",
        "batch000000004/msg000000003"},
       {"batch000000004/msg000000004", "batch000000004/msg000000005"}},
      {"a message number 1000 closes the batch",
       {"batch000000002"},
       {"batch000000002/msg000001000"},
       {"batch000000002/msg000001001", "batch000000003/msg000000001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(port_);
    for (const auto& d : c.dirs) fs::create_directories(files_ / d);
    for (const auto& f : c.files) WriteFile(files_ / f, "old");
    auto writer = New();
    for (int i = 0; i < 2; ++i) {
      std::string text = "MSH|" + std::to_string(i) + "\n";
      ASSERT_FALSE(writer->Submit(text));
      EXPECT_EQ(ReadFile(files_ / c.want[i]), text);
    }
  }
}

TEST_F(SpoolWriterTest, ThousandMessagesPerBatchWithConcurrentClients) {
  for (int i = 1; i <= 990; ++i) WriteFile(Msg(1, i), "old");
  auto writer = New();
  // Eight clients at once, so messages are also committed in groups, and a
  // group meets the end of the batch.
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(
            writer->Submit("MSH|" + std::to_string(t * 10 + i) + "\n"));
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(Names(files_ / "batch000000001").size(), 1000u);
  EXPECT_EQ(Names(files_ / "batch000000002"),
            (std::vector<std::string>{"msg000000001", "msg000000002",
                                      "msg000000003", "msg000000004",
                                      "msg000000005", "msg000000006"}));
  std::multiset<std::string> texts;
  for (int i = 991; i <= 1000; ++i) texts.insert(ReadFile(Msg(1, i)));
  for (int i = 1; i <= 6; ++i) texts.insert(ReadFile(Msg(2, i)));
  std::multiset<std::string> want;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 2; ++i)
      want.insert("MSH|" + std::to_string(t * 10 + i) + "\n");
  }
  EXPECT_EQ(texts, want);
}

TEST_F(SpoolWriterTest, LeftoverTemporaryFilesAreRemovedAndNeverCounted) {
  WriteFile(files_ / "batch000000001/msg000000001", "done");
  WriteFile(files_ / "batch000000001/tmp_msg000000002", "partial");
  auto writer = New();
  ASSERT_FALSE(writer->Submit("MSH|x\n"));
  EXPECT_EQ(Names(files_ / "batch000000001"),
            (std::vector<std::string>{"msg000000001", "msg000000002"}));
  EXPECT_EQ(ReadFile(Msg(1, 2)), "MSH|x\n");
}

// Where a published name may not have reached the disk (the Windows Env),
// a leftover may hold an acknowledged message: it is moved aside under its
// batch's name, never deleted, a name taken is not written over, and each
// is logged.
TEST_F(SpoolWriterTest, LeftoverTemporaryFilesAreKeptWhereRenamesMayBeLost) {
  struct UncertainRenames : platform::EnvWrapper {
    UncertainRenames() : EnvWrapper(platform::Env::Default()) {}
    bool RenamesKnownDurable() const override { return false; }
  } env;
  WriteFile(files_ / "batch000000001/msg000000001", "done");
  WriteFile(files_ / "batch000000001/tmp_msg000000002", "acknowledged?");
  WriteFile(port_ / "leftover/batch000000001/tmp_msg000000002", "earlier");
  SpoolWriterOptions o;
  o.env = &env;
  auto writer = New(o);
  ASSERT_FALSE(writer->Submit("MSH|x\n"));
  EXPECT_EQ(Names(files_ / "batch000000001"),
            (std::vector<std::string>{"msg000000001", "msg000000002"}));
  const fs::path kept = port_ / "leftover/batch000000001";
  EXPECT_EQ(Names(kept), (std::vector<std::string>{"tmp_msg000000002",
                                                   "tmp_msg000000002.1"}));
  EXPECT_EQ(ReadFile(kept / "tmp_msg000000002"), "earlier");
  EXPECT_EQ(ReadFile(kept / "tmp_msg000000002.1"), "acknowledged?");
  std::vector<std::string> lines = log_.With("tmpkpt ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("tmp_msg000000002.1")) << lines[0];
  EXPECT_NE(lines[0].find("may hold an acknowledged message: kept as "),
            std::string::npos)
      << lines[0];
}

// The journal turned off after a power cut: what the last run acknowledged
// through it is replayed once before the port listens, and the journal is
// closed cleanly, so the uploader waits for no checkpoint of it.
TEST_F(SpoolWriterTest, AJournalLeftByAnEarlierRunIsReplayedWhenTurnedOff) {
  test_util::FaultInjectionEnv env(platform::Env::Default(), data_.dir.path());
  spool::JournalOptions small{.checkpointEvery = std::chrono::hours(1)};
  {
    SpoolWriter writer(port_,
                       {.env = &env, .journal = true, .journalOpts = small});
    ASSERT_FALSE(writer.Open());
    for (const char* m : {"MSH|one\n", "MSH|two\n", "MSH|three\n"}) {
      ASSERT_FALSE(writer.Submit(m));
    }
    env.Freeze();  // the power fails before a checkpoint
  }
  std::mt19937_64 rng(7);
  env.Crash(test_util::FaultInjectionEnv::Keep::kFlushed, rng);
  EXPECT_FALSE(fs::exists(Msg(1, 1)));  // the files were never flushed
  ASSERT_TRUE(spool::FirstUncovered(&env, port_));

  SpoolWriter writer(port_,
                     {.env = &env, .journal = false, .journalOpts = small});
  ASSERT_FALSE(writer.Open());
  EXPECT_EQ(ReadFile(Msg(1, 1)), "MSH|one\n");
  EXPECT_EQ(ReadFile(Msg(1, 3)), "MSH|three\n");
  EXPECT_FALSE(spool::FirstUncovered(&env, port_));
  ASSERT_FALSE(writer.Submit("MSH|four\n"));
  EXPECT_EQ(ReadFile(Msg(1, 4)), "MSH|four\n");
}

// The journal off after an unclean stop, and its replay fails: every
// message is refused (a number given now could be a waiting record's) until
// a replay succeeds; the journal is then retired, so a later start with it
// on again keeps the files stored without it.
TEST_F(SpoolWriterTest, AFailedReplayOfALeftJournalRefusesMessagesUntilDone) {
  test_util::FaultInjectionEnv env(platform::Env::Default(), data_.dir.path());
  spool::JournalOptions small{.checkpointEvery = std::chrono::hours(1)};
  {
    SpoolWriter writer(port_,
                       {.env = &env, .journal = true, .journalOpts = small});
    for (const char* m : {"MSH|one\n", "MSH|two\n"}) {
      ASSERT_FALSE(writer.Submit(m));
    }
    env.Freeze();  // the power fails before a checkpoint
  }
  std::mt19937_64 rng(7);
  env.Crash(test_util::FaultInjectionEnv::Keep::kFlushed, rng);
  ASSERT_FALSE(fs::exists(Msg(1, 1)));

  {
    SpoolWriter writer(port_,
                       {.env = &env, .journal = false, .journalOpts = small});
    env.Freeze();  // a disk error, for a while
    EXPECT_TRUE(writer.Open());
    errs::Error err = writer.Submit("MSH|refused\n");
    EXPECT_TRUE(err.text().starts_with("sreygx: ")) << err.text();
    env.Thaw();
    ASSERT_FALSE(writer.Submit("MSH|three\n"));
    EXPECT_EQ(ReadFile(Msg(1, 1)), "MSH|one\n");
    EXPECT_EQ(ReadFile(Msg(1, 2)), "MSH|two\n");
    EXPECT_EQ(ReadFile(Msg(1, 3)), "MSH|three\n");
    EXPECT_FALSE(spool::JournalLeftOpen(&env, port_).first);
  }
  // Killed with the journal off; started again with it on.
  SpoolWriter writer(port_,
                     {.env = &env, .journal = true, .journalOpts = small});
  ASSERT_FALSE(writer.Open());
  EXPECT_EQ(ReadFile(Msg(1, 3)), "MSH|three\n");
  EXPECT_EQ(Names(files_ / "batch000000001"),
            (std::vector<std::string>{"msg000000001", "msg000000002",
                                      "msg000000003"}));
}

// The journal off after an unclean stop, and its retirement fails at any
// one operation (then succeeds): a message acknowledged after it survives a
// power cut and a start with the journal on again, as do the replayed ones.
TEST_F(SpoolWriterTest, ALeftJournalRetiredAfterAFailureKeepsLaterMessages) {
  spool::JournalOptions small{.segments = 2,
                              .segmentBytes = 4096,
                              .checkpointEvery = std::chrono::hours(1)};
  std::mt19937_64 rng(7);
  int64_t opsToRetire = 1;  // learned from the first round, failing none
  for (int64_t at = 0; at <= opsToRetire; ++at) {
    SCOPED_TRACE("failing operation " + std::to_string(at));
    fs::remove_all(port_);
    test_util::FaultInjectionEnv env(platform::Env::Default(),
                                     data_.dir.path());
    {
      SpoolWriter writer(port_,
                         {.env = &env, .journal = true, .journalOpts = small});
      for (const char* m : {"MSH|one\n", "MSH|two\n"}) {
        ASSERT_FALSE(writer.Submit(m));
      }
      env.Freeze();  // the power fails before a checkpoint
    }
    env.Crash(test_util::FaultInjectionEnv::Keep::kFlushed, rng);
    {
      SpoolWriter writer(port_,
                         {.env = &env, .journal = false, .journalOpts = small});
      const int64_t before = env.Operations();
      if (at > 0) env.FailOnce(before + at);
      writer.Open();  // Submit tries again after a failure
      if (at == 0) opsToRetire = env.Operations() - before;
      ASSERT_FALSE(writer.Submit("MSH|three\n"));
      env.Freeze();  // the power fails again
    }
    env.Crash(test_util::FaultInjectionEnv::Keep::kFlushed, rng);
    SpoolWriter writer(port_,
                       {.env = &env, .journal = true, .journalOpts = small});
    ASSERT_FALSE(writer.Open());
    EXPECT_EQ(ReadFile(Msg(1, 1)), "MSH|one\n");
    EXPECT_EQ(ReadFile(Msg(1, 2)), "MSH|two\n");
    EXPECT_EQ(ReadFile(Msg(1, 3)), "MSH|three\n");
    if (HasFailure()) break;
  }
}

TEST_F(SpoolWriterTest, FailedWriteUsesUpItsNumber) {
  // A directory where the temporary file must go makes that write fail.
  fs::create_directories(files_ / "batch000000001/tmp_msg000000001");
  auto writer = New();
  errs::Error answer = writer->Submit("MSH|a\n");
  EXPECT_TRUE(answer.text().starts_with("sreygx: ")) << answer.text();
  EXPECT_TRUE(log_.Has("sreygx "));
  EXPECT_FALSE(writer->Submit("MSH|b\n"));
  EXPECT_EQ(ReadFile(Msg(1, 2)), "MSH|b\n");
  EXPECT_FALSE(fs::exists(Msg(1, 1)));
}

// The rename is done but the directory flush fails: no message of the group
// is answered as stored, and none is left in the spool for the uploader.
TEST_F(SpoolWriterTest, FailedDirectoryFlushRefusesTheGroupAndKeepsNoFile) {
  FailingDirSync env;
  SpoolWriterOptions o;
  o.env = &env;
  auto writer = New(o);
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      errs::Error err = writer->Submit("MSH|" + std::to_string(t) + "\n");
      EXPECT_TRUE(err.text().starts_with("sreygx: fsync ")) << err.text();
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(log_.With("sreygx fsync ").size(), 4u);
  EXPECT_TRUE(Names(files_ / "batch000000001").empty());

  env.fail = false;
  EXPECT_FALSE(writer->Submit("MSH|after\n"));
  // The refused messages used up their numbers.
  EXPECT_EQ(Names(files_ / "batch000000001"),
            (std::vector<std::string>{"msg000000005"}));
}

// Stages through the default Env; the flush of the message with a chosen
// text can be held back until released, or fail after it ran.
class ControlledFlush : public platform::EnvWrapper {
 public:
  ControlledFlush() : EnvWrapper(platform::Env::Default()) {}
  std::string failText, holdText;
  std::atomic<bool> holding{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::pair<std::unique_ptr<platform::StagedFile>, errs::Error> StageFile(
      const fs::path& path, std::string_view data,
      std::optional<unsigned> mode) override {
    auto [file, err] = EnvWrapper::StageFile(path, data, mode);
    if (err) return {nullptr, err};
    return {std::unique_ptr<platform::StagedFile>(
                new Flush(std::move(file), this, std::string(data))),
            errs::Error()};
  }

 private:
  struct Flush : platform::StagedFile {
    Flush(std::unique_ptr<platform::StagedFile> f, ControlledFlush* e,
          std::string d)
        : file(std::move(f)), env(e), data(std::move(d)) {}
    errs::Error Sync() override {
      if (data == env->holdText) {
        env->holding = true;
        env->released.wait();
      }
      errs::Error err = file->Sync();
      if (!err && data == env->failText) err = errs::Error("fsync: I/O error");
      return err;
    }
    std::unique_ptr<platform::StagedFile> file;
    ControlledFlush* env;
    std::string data;
  };
  friend struct Flush;
};

// Messages are flushed by their own connections at the same time, but a
// message is neither visible under its name nor answered before every
// message numbered ahead of it.
TEST_F(SpoolWriterTest, NamesAppearInNumberOrderWhileFlushesOverlap) {
  ControlledFlush env;
  env.holdText = "MSH|first\n";
  SpoolWriterOptions o;
  o.env = &env;
  auto writer = New(o);
  std::thread first([&] { EXPECT_FALSE(writer->Submit("MSH|first\n")); });
  while (!env.holding) std::this_thread::sleep_for(1ms);
  std::atomic<bool> secondAnswered{false};
  std::thread second([&] {
    EXPECT_FALSE(writer->Submit("MSH|second\n"));
    secondAnswered = true;
  });
  // The second message is flushed under its temporary name, and waits.
  fs::path tmp2 = files_ / "batch000000001/tmp_msg000000002";
  while (!fs::exists(tmp2)) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondAnswered);
  EXPECT_TRUE(Names(files_ / "batch000000001").size() == 2 &&
              !fs::exists(Msg(1, 2)));

  env.release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(ReadFile(Msg(1, 1)), "MSH|first\n");
  EXPECT_EQ(ReadFile(Msg(1, 2)), "MSH|second\n");
  EXPECT_EQ(Names(files_ / "batch000000001").size(), 2u);
}

// A failed file flush refuses that message alone: no file of it is left,
// its number is used up, and the messages around it are stored.
TEST_F(SpoolWriterTest, FailedFileFlushRefusesOnlyThatMessage) {
  ControlledFlush env;
  env.failText = "MSH|bad\n";
  env.release.set_value();
  SpoolWriterOptions o;
  o.env = &env;
  auto writer = New(o);
  std::vector<std::string> texts = {"MSH|a\n", "MSH|bad\n", "MSH|b\n",
                                    "MSH|c\n"};
  std::vector<std::thread> clients;
  for (const auto& t : texts) {
    clients.emplace_back([&, t] {
      errs::Error err = writer->Submit(t);
      if (t == env.failText) {
        EXPECT_EQ(err.text(), "sreygx: fsync: I/O error");
      } else {
        EXPECT_FALSE(err) << err.text();
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_TRUE(log_.Has("sreygx fsync: I/O error"));
  std::vector<std::string> names = Names(files_ / "batch000000001");
  ASSERT_EQ(names.size(), 3u);  // no temporary file is left
  std::multiset<std::string> stored;
  for (const auto& n : names) {
    EXPECT_TRUE(n.starts_with("msg")) << n;
    stored.insert(ReadFile(files_ / "batch000000001" / n));
  }
  EXPECT_EQ(stored,
            (std::multiset<std::string>{"MSH|a\n", "MSH|b\n", "MSH|c\n"}));
  ASSERT_FALSE(writer->Submit("MSH|d\n"));
  EXPECT_EQ(ReadFile(Msg(1, 5)), "MSH|d\n");
}

// Flushes of batch directories wait, each until the test finishes it with
// success or failure; other flushes go straight through.
class HeldDirFlushes : public platform::EnvWrapper {
 public:
  HeldDirFlushes() : EnvWrapper(platform::Env::Default()) {}

  errs::Error SyncDir(const fs::path& dir) override {
    if (!dir.filename().string().starts_with("batch")) {
      return EnvWrapper::SyncDir(dir);
    }
    std::unique_lock lock(mu_);
    const int n = ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ok_.contains(n); });
    const bool ok = ok_[n];
    lock.unlock();
    errs::Error err = EnvWrapper::SyncDir(dir);
    if (!err && !ok) err = errs::Error("fsync " + dir.string() + ": I/O error");
    return err;
  }
  // Waits until the n-th batch directory flush has begun.
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  void Finish(int n, bool ok) {
    std::lock_guard lock(mu_);
    ok_[n] = ok;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  std::map<int, bool> ok_;
};

// The next message is renamed while the directory flush of the one before
// is still under way. A directory flush makes durable only the renames made
// before it began: the later message is answered after its own flush, never
// after the earlier one alone; and each is answered by its own flush, so the
// earlier one's failure refuses it even when the later flush succeeded.
TEST_F(SpoolWriterTest, FlushAnswersOnlyRenamesMadeBeforeItBegan) {
  struct Case {
    const char* name;
    int firstDone;          // the flush finished first (1 or 2)
    bool ok1, ok2;          // how flush 1 and flush 2 end
    bool stored1, stored2;  // the answers
  } cases[] = {
      {"earlier flush ends first", 1, true, true, true, true},
      {"later flush ends first", 2, true, true, true, true},
      {"later flush ends first, the earlier fails", 2, false, true, false,
       true},
      {"earlier flush fails", 1, false, true, false, true},
      {"later flush fails", 1, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(port_);
    HeldDirFlushes env;
    SpoolWriterOptions o;
    o.env = &env;
    auto writer = New(o);
    auto submit = [&](std::string text) {
      return std::async(std::launch::async,
                        [&, text] { return writer->Submit(text); });
    };
    auto first = submit("MSH|1\n");
    env.WaitStarted(1);
    auto second = submit("MSH|2\n");
    env.WaitStarted(2);
    // Renamed while the first message's flush is still held.
    EXPECT_EQ(ReadFile(Msg(1, 2)), "MSH|2\n");

    auto check = [](std::future<errs::Error>& answer, bool stored) {
      errs::Error err = answer.get();
      if (stored) {
        EXPECT_FALSE(err) << err.text();
      } else {
        EXPECT_TRUE(err.text().starts_with("sreygx: fsync ")) << err.text();
      }
    };
    // Each message's own connection runs its flush, so its Submit returns
    // only once that flush has.
    if (c.firstDone == 1) {
      env.Finish(1, c.ok1);
      check(first, c.stored1);
      EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
      env.Finish(2, c.ok2);
      check(second, c.stored2);
    } else {
      env.Finish(2, c.ok2);
      // Its answer waits for the earlier message's: answers go in order.
      EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
      EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
      env.Finish(1, c.ok1);
      check(first, c.stored1);
      check(second, c.stored2);
    }
    std::vector<std::string> want;
    if (c.stored1) want.push_back("msg000000001");
    if (c.stored2) want.push_back("msg000000002");
    EXPECT_EQ(Names(files_ / "batch000000001"), want);
  }
}

// Over the journal, runs flush different things: a message larger than a
// segment its file and directory, the others the journal only. A later
// run's journal flush ending first never answers the large message: only
// its own directory flush does, and when that fails it is refused and no
// file of it stays.
TEST_F(SpoolWriterTest, ALargeMessageIsAnsweredOnlyByItsOwnFlush) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "its flush succeeds" : "its flush fails");
    fs::remove_all(port_);
    HeldDirFlushes env;
    SpoolWriterOptions o;
    o.env = &env;
    o.journal = true;
    o.journalOpts.segmentBytes = 1024;
    o.journalOpts.checkpointEvery = std::chrono::hours(1);
    auto writer = New(o);
    ASSERT_FALSE(writer->Open());
    const std::string large = "MSH|large|" + std::string(2000, 'x') + "\n";
    auto first =
        std::async(std::launch::async, [&] { return writer->Submit(large); });
    env.WaitStarted(1);  // its directory flush is held
    auto second = std::async(std::launch::async,
                             [&] { return writer->Submit("MSH|small\n"); });
    // Renamed, then its journal flush, which nothing holds.
    for (int i = 0; i < 1000 && !fs::exists(Msg(1, 2)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(Msg(1, 2)));
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout)
        << "answered before its own flush";
    env.Finish(1, ok);
    errs::Error err = first.get();
    EXPECT_EQ(!err, ok) << err.text();
    EXPECT_FALSE(second.get());
    EXPECT_EQ(fs::exists(Msg(1, 1)), ok);
    // Later batch directory flushes (the checkpoint at the close) pass.
    for (int n = 2; n <= 10; ++n) env.Finish(n, true);
    writer.reset();
    const std::vector<std::string> want =
        ok ? std::vector<std::string>{"msg000000001", "msg000000002"}
           : std::vector<std::string>{"msg000000002"};
    EXPECT_EQ(Names(files_ / "batch000000001"), want);
  }
}

// Messages nearly a segment long from several connections at once: each
// record fills a segment, so most wait for a checkpoint and wake together;
// those that find the room taken wait again, and every one is stored.
TEST_F(SpoolWriterTest, SegmentSizedMessagesFromSeveralConnectionsAllStored) {
  SpoolWriterOptions o;
  o.journal = true;
  o.journalOpts.segments = 2;
  o.journalOpts.segmentBytes = 4096;
  auto writer = New(o);
  constexpr int kSenders = 8, kEach = 5;
  std::vector<std::future<std::vector<std::string>>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [&, s] {
      std::vector<std::string> refused;
      for (int i = 0; i < kEach; ++i) {
        std::string text = "MSH|" + std::to_string(s) + "|" +
                           std::string(3900, static_cast<char>('a' + i)) + "\n";
        if (auto err = writer->Submit(text)) refused.push_back(err.text());
      }
      return refused;
    }));
  }
  for (auto& f : senders) EXPECT_EQ(f.get(), std::vector<std::string>{});
  EXPECT_EQ(Names(files_ / "batch000000001").size(), size_t{kSenders * kEach});
}

// A batch directory removed by hand while the gateway runs is made again.
TEST_F(SpoolWriterTest, RemovedBatchDirectoryIsMadeAgain) {
  auto writer = New();
  ASSERT_FALSE(writer->Submit("MSH|a\n"));
  fs::remove_all(files_ / "batch000000001");
  ASSERT_FALSE(writer->Submit("MSH|b\n"));
  EXPECT_EQ(Names(files_ / "batch000000001"),
            (std::vector<std::string>{"msg000000002"}));
  EXPECT_EQ(ReadFile(Msg(1, 2)), "MSH|b\n");
}

TEST_F(SpoolWriterTest, ScanFailuresAreRetriedWithTheNextMessage) {
  // files is a plain file: the spool cannot be made.
  WriteFile(files_, "in the way");
  auto writer = New();
  for (int i = 0; i < 2; ++i) {
    errs::Error answer = writer->Submit("MSH|a\n");
    EXPECT_TRUE(answer.text().starts_with("ksajfh: ")) << answer.text();
  }
  fs::remove(files_);
  // batch000000001 is a plain file: the batch cannot be listed.
  WriteFile(files_ / "batch000000001", "in the way");
  errs::Error answer = writer->Submit("MSH|a\n");
  EXPECT_TRUE(answer.text().starts_with("jhrin: ")) << answer.text();
  EXPECT_TRUE(log_.Has("jhrin "));
  fs::remove(files_ / "batch000000001");
  EXPECT_FALSE(writer->Submit("MSH|a\n"));
  EXPECT_EQ(ReadFile(Msg(1, 1)), "MSH|a\n");
}

// A virus scanner or a backup agent holds a message file for a moment
// (Windows refuses to create, rename or remove it meanwhile): the writer
// waits for it, pausing longer each time, and the message is stored.
TEST_F(SpoolWriterTest, AFileAnotherProgramHoldsForAMomentIsWaitedFor) {
  struct Case {
    const char* name;
    fs::path held;  // for its first three calls
  } cases[] = {
      {"the temporary file cannot be created",
       files_ / "batch000000001" / spool::TmpFileName(1)},
      {"the message name cannot be taken", Msg(1, 1)},
  };
  for (const Case& c : cases) {
    for (bool journal : {false, true}) {
      SCOPED_TRACE(c.name + std::string(journal ? ", journal" : ""));
      fs::remove_all(port_);
      test_util::HeldFilesEnv env(platform::Env::Default());
      env.Hold(c.held, 3);
      std::vector<std::chrono::milliseconds> pauses;
      SpoolWriterOptions o;
      o.env = &env;
      o.journal = journal;
      o.journalOpts.checkpointEvery = std::chrono::hours(1);
      o.inUse.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
      auto writer = New(o);
      errs::Error err = writer->Submit("MSH|a\n");
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(env.Refused(c.held), 3);
      EXPECT_EQ(ReadFile(Msg(1, 1)), "MSH|a\n");
      EXPECT_EQ(Names(files_ / "batch000000001"),
                (std::vector<std::string>{"msg000000001"}));
      // The pauses double from the first (a first try in the rename line, then
      // two more by the message's own connection).
      ASSERT_GE(pauses.size(), 2u);
      EXPECT_EQ(pauses[0], 5ms);
      EXPECT_EQ(pauses[1], 10ms);
    }
  }
}

// A file held longer than the writer waits: the message is refused (not
// acknowledged), nothing of it stays in the spool, and the next one is
// stored.
TEST_F(SpoolWriterTest, AFileHeldTooLongRefusesOnlyItsMessage) {
  test_util::HeldFilesEnv env(platform::Env::Default());
  env.Hold(Msg(1, 1));
  std::chrono::milliseconds waited{0};
  SpoolWriterOptions o;
  o.env = &env;
  o.inUse.total = 200ms;
  o.inUse.sleep = [&](std::chrono::milliseconds d) { waited += d; };
  auto writer = New(o);
  errs::Error err = writer->Submit("MSH|a\n");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("sreygx: ")) << err.text();
  EXPECT_NE(err.text().find("still in use after 200 ms"), std::string::npos)
      << err.text();
  EXPECT_EQ(waited, 200ms);
  EXPECT_TRUE(Names(files_ / "batch000000001").empty());
  EXPECT_FALSE(writer->Submit("MSH|b\n"));
  EXPECT_EQ(Names(files_ / "batch000000001"),
            (std::vector<std::string>{"msg000000002"}));
}

// While one connection waits for its file, the others store and are
// answered: the wait holds neither the writer's lock nor the rename line.
TEST_F(SpoolWriterTest, AHeldFileHoldsUpNoOtherConnection) {
  test_util::HeldFilesEnv env(platform::Env::Default());
  env.Hold(Msg(1, 1));
  SpoolWriterOptions o;
  o.env = &env;
  o.inUse.first = 1ms;
  o.inUse.total = 60s;
  auto writer = New(o);
  auto held = std::async(std::launch::async,
                         [&] { return writer->Submit("MSH|held\n"); });
  // Refused in the rename line, then by its own connection's retries.
  ASSERT_TRUE(env.WaitRefused(Msg(1, 1), 2, 10s));
  for (int i = 2; i <= 4; ++i) {
    EXPECT_FALSE(writer->Submit("MSH|other\n"));
    EXPECT_EQ(ReadFile(Msg(1, i)), "MSH|other\n");
  }
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  env.Release(Msg(1, 1));
  errs::Error err = held.get();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(Msg(1, 1)), "MSH|held\n");
  EXPECT_EQ(Names(files_ / "batch000000001"),
            (std::vector<std::string>{"msg000000001", "msg000000002",
                                      "msg000000003", "msg000000004"}));
}

// A new batch opens only once every message of the one before is answered,
// also one that waits for a held file: the uploader removes every batch but
// the newest, with what it holds.
TEST_F(SpoolWriterTest, ANewBatchWaitsForAHeldFileOfTheOneBefore) {
  WriteFile(Msg(1, 999), "MSH|last but one\n");
  test_util::HeldFilesEnv env(platform::Env::Default());
  env.Hold(Msg(1, 1000));
  SpoolWriterOptions o;
  o.env = &env;
  o.inUse.first = 1ms;
  o.inUse.total = 60s;
  auto writer = New(o);
  auto held = std::async(std::launch::async,
                         [&] { return writer->Submit("MSH|held\n"); });
  ASSERT_TRUE(env.WaitRefused(Msg(1, 1000), 2, 10s));
  auto next = std::async(std::launch::async,
                         [&] { return writer->Submit("MSH|next\n"); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(files_ / "batch000000002"));
  env.Release(Msg(1, 1000));
  EXPECT_FALSE(held.get());
  EXPECT_FALSE(next.get());
  EXPECT_EQ(ReadFile(Msg(1, 1000)), "MSH|held\n");
  EXPECT_EQ(ReadFile(Msg(2, 1)), "MSH|next\n");
}

TEST(SpoolScan, ListingErrors) {
  TempDir dir;
  platform::Env* env = platform::Env::Default();
  EXPECT_TRUE(spool::LastMsgNumber(env, dir.path() / "missing").second);
  WriteFile(dir.path() / "port1/files", "x");
  EXPECT_TRUE(spool::LastBatchNumber(env, dir.path() / "port1").second);
}

}  // namespace
}  // namespace intake
