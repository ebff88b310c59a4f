// The intake journal on its own: the record bytes, and the journal over
// the power-loss Env (flushes recorded, crashes keeping what a disk may
// keep): what was flushed is replayed into the spool byte for byte, a torn
// tail is never taken, the ring is reused behind the checkpoint and waits
// when full, and a checkpoint or segment removed by hand costs no file
// that is in place.
#include "spool/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "spool/journal_record.h"
#include "spool/spool_layout.h"
#include "support/tags/tags.h"
#include "test_util/fault_injection_env.h"
#include "test_util/files.h"
#include "test_util/log_capture.h"
#include "test_util/temp_dir.h"

namespace spool {
namespace {

namespace fs = std::filesystem;
using Keep = test_util::FaultInjectionEnv::Keep;
using namespace std::chrono_literals;

// The checksum taken eight bytes at a time agrees with the definition, a
// bit at a time, at every length and alignment, and chains across pieces.
TEST(JournalRecord, ChecksumAgreesWithItsDefinitionBitByBit) {
  auto bitwise = [](std::string_view s) {
    uint32_t crc = ~0u;
    for (unsigned char b : s) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & -(crc & 1));
    }
    return ~crc;
  };
  std::string bytes(80, '\0');
  uint32_t x = 12345;
  for (char& c : bytes)
    c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  for (size_t from = 0; from < 8; ++from) {
    for (size_t len = 0; from + len <= bytes.size(); ++len) {
      const std::string_view s = std::string_view(bytes).substr(from, len);
      ASSERT_EQ(Crc32c(s), bitwise(s)) << "from " << from << ", " << len;
      const size_t cut = len / 3;
      ASSERT_EQ(Crc32c(s.substr(cut), Crc32c(s.substr(0, cut))), bitwise(s));
    }
  }
}

TEST(JournalRecord, RoundTripsAndRefusesEveryDamagedForm) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);  // the CRC-32C check value
  JournalRecord r{7, 5932, kJournalOwnFlush,      42,
                  3, 999,  "MSH|^~\\&|A\nPID|1\n"};
  std::string bytes;
  EncodeJournalRecord(r, bytes);
  ASSERT_EQ(bytes.size(), JournalRecordBytes(r.body.size()));
  // The decoded body points into the bytes decoded: they must outlive it.
  const std::string withTrailer = bytes + "trailing bytes";
  auto back = DecodeJournalRecord(withTrailer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->epoch, 7u);
  EXPECT_EQ(back->port, 5932u);
  EXPECT_EQ(back->flags, kJournalOwnFlush);
  EXPECT_EQ(back->sequence, 42u);
  EXPECT_EQ(back->batch, 3);
  EXPECT_EQ(back->msg, 999);
  EXPECT_EQ(back->body, r.body);

  // Every cut short (a torn write) and every single flipped byte fails.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeJournalRecord(bytes.substr(0, n))) << "cut at " << n;
    std::string flipped = bytes;
    flipped[n] ^= 0x20;
    EXPECT_FALSE(DecodeJournalRecord(flipped)) << "byte " << n << " flipped";
  }
  EXPECT_FALSE(DecodeJournalRecord(std::string(4096, '\0')));
  // An empty body is a record like any other.
  std::string empty;
  EncodeJournalRecord({1, 1, 0, 1, 1, 1, ""}, empty);
  EXPECT_TRUE(DecodeJournalRecord(empty));
}

class JournalTest : public testing::Test {
 protected:
  JournalTest() : data_(tmp_.path() / "mllp"), port_(data_ / "port5932") {
    Fresh();
  }
  // An empty port on a fresh disk model (each case of a table).
  void Fresh() {
    fs::remove_all(port_);
    fs::create_directories(FilesDir(port_));
    env_ = std::make_unique<test_util::FaultInjectionEnv>(
        platform::Env::Default(), data_);
  }

  std::unique_ptr<Journal> Open(JournalOptions opts = Small()) {
    auto j = std::make_unique<Journal>(env_.get(), port_, opts);
    errs::Error err = j->Open();
    EXPECT_FALSE(err) << err.text();
    return j;
  }
  // Segments small enough to wrap within a test; no timed checkpoints.
  static JournalOptions Small() {
    return {.segments = 3,
            .segmentBytes = 1024,
            .checkpointEvery = 1h,
            .checkpointRecords = 1u << 30};
  }
  fs::path MsgPath(int64_t n) const {
    return FilesDir(port_) / BatchDirName(1) / MsgFileName(n);
  }
  // What the spool writer does for one message: record, flush, the file
  // in place unflushed, settled.
  void Store(Journal& j, int64_t n, const std::string& text, bool sync = true) {
    ASSERT_FALSE(j.WaitForRoom(text.size()));
    auto [seq, err] = j.Append(1, n, text, false);
    ASSERT_FALSE(err) << err.text();
    if (sync) ASSERT_FALSE(j.Sync(seq));
    Place(n, text);
    j.Settled(seq, MsgPath(n), true);
  }
  // The file of message n written and renamed into place, unflushed.
  void Place(int64_t n, const std::string& text) {
    fs::path dir = MsgPath(n).parent_path();
    ASSERT_FALSE(env_->CreateDirs(dir));
    auto [file, serr] = env_->StageFile(dir / TmpFileName(n), text, {});
    ASSERT_FALSE(serr);
    file.reset();
    ASSERT_FALSE(env_->RenameFileUnflushed(dir / TmpFileName(n), MsgPath(n)));
  }
  std::string Text(int64_t n, size_t len = 100) {
    return "MSH|" + std::to_string(n) + "|" + std::string(len, 'a' + n % 26) +
           "\n";
  }

  test_util::TempDir tmp_{"journal"};
  fs::path data_, port_;
  std::unique_ptr<test_util::FaultInjectionEnv> env_;
  std::mt19937_64 rng_{1};
};

TEST_F(JournalTest, FlushedRecordsComeBackAfterAPowerCutThatLostTheirFiles) {
  {
    auto j = Open();
    for (int n = 1; n <= 4; ++n) Store(*j, n, Text(n));
    env_->Freeze();  // the power fails: no last checkpoint
  }
  EXPECT_EQ(env_->Crash(Keep::kFlushed, rng_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(MsgPath(1)));  // never flushed on its own

  auto j = Open();
  EXPECT_EQ(j->replayed(), 4);
  EXPECT_EQ(j->rewritten(), 4);
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(test_util::ReadFile(MsgPath(n)), Text(n));
  // Replayed files are durable: another power cut keeps them.
  j->Checkpoint();
  j.reset();
  env_->Crash(Keep::kFlushed, rng_);
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(test_util::ReadFile(MsgPath(n)), Text(n));
}

TEST_F(JournalTest, ATornTailIsNeverReplayedAndNumbersAfterItAreFree) {
  // Many crashes of records written and not flushed: each flushed one comes
  // back whole; an unflushed one is whole or absent, never part of itself.
  // Segments large enough that no checkpoint covers the unflushed records.
  JournalOptions opts = Small();
  opts.segmentBytes = 2048;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Fresh();
    {
      auto j = Open(opts);
      Store(*j, 1, Text(1, 300));
      Store(*j, 2, Text(2, 50), /*sync=*/false);
      Store(*j, 3, Text(3, 500), /*sync=*/false);
      env_->Freeze();
    }
    env_->Crash(Keep::kSome, rng_);
    auto j = Open(opts);
    EXPECT_EQ(test_util::ReadFile(MsgPath(1)), Text(1, 300));
    // A file the crash kept part of is written again when its record
    // survived, and removed when it did not (never acknowledged).
    for (int n : {2, 3}) {
      if (j->replayed() >= n) {
        EXPECT_EQ(test_util::ReadFile(MsgPath(n)), Text(n, n == 2 ? 50 : 500));
      } else {
        EXPECT_FALSE(fs::exists(MsgPath(n))) << n;
      }
    }
    EXPECT_LE(j->replayed(), 3);
    EXPECT_GE(j->replayed(), 1);
    // The new boot writes over the torn bytes, and a crash then replays
    // its records, not the old ones.
    Store(*j, 10, Text(10));
    env_->Freeze();
    j.reset();
    env_->Crash(Keep::kFlushed, rng_);
    auto again = Open(opts);
    EXPECT_EQ(test_util::ReadFile(MsgPath(10)), Text(10));
  }
}

TEST_F(JournalTest, TheRingIsReusedBehindTheCheckpointAndWaitsWhenFull) {
  auto j = Open();
  // 3 segments of 1 KB; records of 40 + 101 bytes: 7 to a segment.
  int n = 1;
  for (; n <= 60; ++n) {
    Store(*j, n, Text(n));
    if (n % 5 == 0) ASSERT_FALSE(j->Checkpoint());
  }
  // A record not yet settled holds the checkpoint: once the ring is full,
  // appends wait (the checkpointer is woken and cannot pass it) until it is.
  auto [held, herr] = j->Append(1, 61, Text(61), false);
  ASSERT_FALSE(herr);
  ASSERT_FALSE(j->Sync(held));
  std::atomic<int> stored{61};
  std::thread late([&] {
    for (int m = 62; m <= 80; ++m) {
      Store(*j, m, Text(m));
      stored = m;
    }
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(stored, 80) << "appended into a segment the checkpoint needs";
  EXPECT_GT(stored, 62);
  j->Settled(held, {}, false);  // refused after all, no file
  late.join();
  EXPECT_EQ(stored, 80);
  env_->Freeze();
  j.reset();
  env_->Crash(Keep::kFlushed, rng_);
  auto again = Open();
  for (int m = 1; m <= 80; ++m) {
    if (m != 61) EXPECT_EQ(test_util::ReadFile(MsgPath(m)), Text(m)) << m;
  }
  EXPECT_LT(again->replayed(), 20);  // only those after the checkpoint
}

TEST_F(JournalTest, ACheckpointPastARefusedMessageLeavesNoFileOfIt) {
  // The record of message 2 was appended and its file put in place, then
  // its flush failed: the message is refused and its file must go. Once a
  // checkpoint passes the record, no replay looks at that number again, so
  // the checkpoint itself must leave the file gone for good, whether the
  // writer's removal of it (a change of the directory) was flushed or
  // failed.
  struct Case {
    const char* name;
    bool removed;  // by the writer, before the record was settled
    bool bulkSync;
  } cases[] = {
      {"removed, the removal not flushed", true, false},
      {"its removal failed", false, false},
      {"removed, one flush of the file system", true, true},
      {"its removal failed, one flush of the file system", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    JournalOptions opts = Small();
    opts.bulkSync = c.bulkSync;
    {
      auto j = Open(opts);
      Store(*j, 1, Text(1));
      auto [seq, err] = j->Append(1, 2, Text(2), false);
      ASSERT_FALSE(err);
      Place(2, Text(2));
      // A checkpoint meanwhile covers message 1: its flush of the batch
      // directory makes the name of message 2 durable too.
      ASSERT_FALSE(j->Checkpoint());
      if (c.removed) {
        ASSERT_FALSE(env_->Remove(MsgPath(2)));
      }
      j->Settled(seq, MsgPath(2), false);
      ASSERT_FALSE(j->Checkpoint());
      env_->Freeze();  // the power fails
    }
    EXPECT_EQ(env_->Crash(Keep::kFlushed, rng_), std::vector<std::string>{});
    auto j = Open(opts);
    EXPECT_EQ(test_util::ReadFile(MsgPath(1)), Text(1));
    EXPECT_FALSE(fs::exists(MsgPath(2)))
        << "holds " << test_util::ReadFile(MsgPath(2)).size() << " bytes";
  }
}

TEST_F(JournalTest, TheCheckpointerFreesTheRingOnItsOwn) {
  JournalOptions opts = Small();
  opts.checkpointEvery = 2ms;
  auto j = Open(opts);
  // Twice around the ring: without checkpoints the appends would wait
  // forever.
  for (int n = 1; n <= 50; ++n) Store(*j, n, Text(n));
  env_->Freeze();
  j.reset();
  env_->Crash(Keep::kSome, rng_);
  auto again = Open();
  for (int n = 1; n <= 50; ++n) {
    EXPECT_EQ(test_util::ReadFile(MsgPath(n)), Text(n)) << n;
  }
}

// A full journal waits for a checkpoint under way, however slow its flush
// (a busy disk), and refuses only when the checkpoint cannot move: here a
// record never settled holds it (fullWait shortened).
TEST_F(JournalTest, AFullJournalWaitsForASlowCheckpointAndRefusesAStuckOne) {
  struct SlowBulkSync : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    errs::Error SyncFileSystem(const fs::path& p) override {
      std::this_thread::sleep_for(300ms);
      return EnvWrapper::SyncFileSystem(p);
    }
  } slow(env_.get());
  JournalOptions opts = Small();
  opts.stallLimit = 100ms;
  struct Case {
    const char* name;
    bool holdOne;
  } cases[] = {{"slow checkpoint", false}, {"checkpoint held", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.holdOne) opts.fullWait = 300ms;
    auto j = std::make_unique<Journal>(&slow, port_, opts);
    ASSERT_FALSE(j->Open());
    int n = 1000 * (tc.holdOne ? 2 : 1);
    if (tc.holdOne) {
      auto [seq, err] = j->Append(1, n++, Text(n), false);
      ASSERT_FALSE(err);
    }
    // The ring holds about 21 records: twice around it.
    int refused = 0;
    for (int i = 0; i < 45; ++i, ++n) {
      if (auto err = j->WaitForRoom(Text(n).size())) {
        ++refused;
        EXPECT_TRUE(err.text().starts_with("the journal is full: "))
            << err.text();
        EXPECT_FALSE(j->HasRoomFor(Text(n).size()));
        break;
      }
      auto [seq, err] = j->Append(1, n, Text(n), false);
      ASSERT_FALSE(err) << err.text();
      ASSERT_FALSE(j->Sync(seq));
      Place(n, Text(n));
      j->Settled(seq, MsgPath(n), true);
    }
    EXPECT_EQ(refused, tc.holdOne ? 1 : 0);
    j.reset();
  }
}

TEST_F(JournalTest, AMessageLargerThanASegmentIsRefusedUnjournaled) {
  auto j = Open();
  auto [seq, err] = j->Append(1, 1, std::string(2000, 'x'), false);
  EXPECT_TRUE(err);
  Store(*j, 1, Text(1));  // the journal goes on
}

TEST_F(JournalTest, AJournalFileRemovedByHandCostsNoFileInPlace) {
  // Without its checkpoint the journal replays every record of the newest
  // boot (a delivered message comes back: at least once); without a
  // segment, none of its records.
  struct Case {
    const char* name;
    const char* removed;
    int replayed;
    bool redelivered;
  } cases[] = {{"the checkpoint", "checkpoint", 3, true},
               {"a segment", "segment0", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    test_util::LogCapture log;
    {
      auto j = Open();
      for (int n = 1; n <= 3; ++n) Store(*j, n, Text(n));
      env_->Freeze();  // killed: no last checkpoint
    }
    env_->Thaw();
    // The uploader delivered message 2 and removed it.
    ASSERT_FALSE(env_->Remove(MsgPath(2)));
    ASSERT_FALSE(env_->Remove(port_ / kJournalDir / c.removed));
    auto j = Open();
    EXPECT_TRUE(log.Has(tags::kJournalLost));
    EXPECT_EQ(j->replayed(), c.replayed);
    EXPECT_EQ(test_util::ReadFile(MsgPath(1)), Text(1));
    EXPECT_EQ(fs::exists(MsgPath(2)), c.redelivered);
    EXPECT_EQ(test_util::ReadFile(MsgPath(3)), Text(3));
    // The journal works again, and its new records are the ones replayed.
    Store(*j, 4, Text(4));
    env_->Freeze();
    j.reset();
    env_->Crash(Keep::kFlushed, rng_);
    auto again = Open();
    EXPECT_EQ(test_util::ReadFile(MsgPath(4)), Text(4));
    EXPECT_EQ(fs::exists(MsgPath(2)), c.redelivered);
  }
}

// Without its checkpoint a start replays the newest boot's records, and
// only those no later start has passed: a number a record holds may have
// been given again since (its message was refused, or the journal was off),
// and the newest boot's files past its start that no record stands for
// were never acknowledged, whole or not.
TEST_F(JournalTest,
       AStartWithoutItsCheckpointReplaysOnlyWhatNoLaterStartPassed) {
  struct Case {
    const char* name;
    bool cleanStop;  // the journal closed, else killed
    bool retired;    // then opened and closed again (the journal turned off)
  } cases[] = {
      {"a clean stop, then the journal off", true, false},
      {"killed, then the journal off", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    {
      auto j = Open();
      Store(*j, 1, Text(1));
      // Message 2 is refused after its record was flushed: no file.
      auto [seq, err] = j->Append(1, 2, Text(2), false);
      ASSERT_FALSE(err);
      ASSERT_FALSE(j->Sync(seq));
      j->Settled(seq, MsgPath(2), false);
      if (!c.cleanStop) env_->Freeze();
    }
    env_->Thaw();
    if (c.retired) Open().reset();
    // Number 2 is free: the next message takes it, flushed on its own.
    const std::string other = Text(2, 30);
    Place(2, other);
    ASSERT_FALSE(env_->SyncFile(MsgPath(2)));
    ASSERT_FALSE(env_->Remove(port_ / kJournalDir / "checkpoint"));
    Open();
    EXPECT_EQ(test_util::ReadFile(MsgPath(1)), Text(1));
    EXPECT_EQ(test_util::ReadFile(MsgPath(2)), other);
  }
}

TEST_F(JournalTest, AStartWithoutItsCheckpointRemovesFilesNoRecordStandsFor) {
  {
    auto j = Open();
    Store(*j, 1, Text(1));
    Store(*j, 2, Text(2), /*sync=*/false);
    // Message 3's record tore; part of its file is in place.
    Place(3, Text(3).substr(0, 20));
    env_->Freeze();  // killed
  }
  env_->Thaw();
  ASSERT_FALSE(env_->Remove(port_ / kJournalDir / "checkpoint"));
  auto j = Open();
  EXPECT_EQ(test_util::ReadFile(MsgPath(1)), Text(1));
  EXPECT_EQ(test_util::ReadFile(MsgPath(2)), Text(2));
  EXPECT_FALSE(fs::exists(MsgPath(3)));
  // After a clean stop, a file placed by hand stays.
  j.reset();
  Place(3, Text(3));
  ASSERT_FALSE(env_->SyncFile(MsgPath(3)));
  ASSERT_FALSE(env_->Remove(port_ / kJournalDir / "checkpoint"));
  Open();
  EXPECT_EQ(test_util::ReadFile(MsgPath(3)), Text(3));
}

}  // namespace
}  // namespace spool
