// The intake journal of one port: the durable point of the intake when the
// "intakeJournal" setting is on. Every message is appended as a record
// (journal_record.h) to a ring of preallocated segments,
//   <port directory>/journal/segment0 .. segment<N-1>
// and is acknowledged once its record and every record before it are
// flushed; one flush answers every record appended before it began (group
// commit). The message's spool file is then written and renamed into place
// without a flush of its own.
//
// In the background a checkpointer makes the written spool files durable
// in bulk (one flush of the file system where the platform has it, else a
// flush per file from the checkpointer's thread; then their directories)
// and advances the
// checkpoint (<port directory>/journal/checkpoint, written durably): every
// record before it has its file on disk, or, for a message refused, surely
// none. Segments wholly behind the checkpoint are written again; when none
// is free, Append waits.
//
// Records are appended in the order of the messages' numbers (the writer
// appends as it numbers), so a checkpoint covers exactly the messages
// numbered below the one it names: every file below it is durable, and a
// file at or above it exists only through a record after it.
//
// Open() replays the records after the checkpoint before the port listens:
// a spool file that is missing or differs from its record is written again,
// in number order. A record that fails its checksum ends the replay: a
// crash tore it, and it was never acknowledged (a flush that answers a
// record covers every one before it). A message file at or above the
// checkpoint's number that no replayed record stands for was never
// acknowledged and may hold part of its message only: it is removed (not
// after a clean stop, whose last checkpoint says so: files placed by hand
// while the gateway is stopped stay). A file removed after the last
// checkpoint would come back, so the uploader only takes files a checkpoint
// covers (FirstUncovered).
//
// Each start, once the spool is durable and before any message is
// numbered, marks its epoch with a record that holds the number the writer
// goes on from; a clean stop ends with a clean mark of a new epoch.
//
// A checkpoint or segment removed by hand (or unreadable) is logged; the
// journal starts anew and first flushes every message file of the port, so
// what is in place stays. Without its checkpoint, every record of the newest
// epoch is replayed (no later start numbered anything, so no record there
// stands for a number given again since), and the files from its first
// record's number on that no record stands for are removed (none after a
// clean mark).
//
// Thread-safe. All file work goes through the Env.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "support/errs/errs.h"

namespace spool {

inline constexpr std::string_view kJournalDir = "journal";
// The checkpoint file in kJournalDir.
inline constexpr std::string_view kCheckpointName = "checkpoint";

struct JournalOptions {
  // The ring: segments of segmentBytes each. A message larger than a
  // segment is not journaled (the writer flushes its file instead).
  int segments = 4;
  uint64_t segmentBytes = uint64_t{4} << 20;
  // A checkpoint at least this often while records wait, and as soon as
  // this many records were appended since the last one.
  std::chrono::milliseconds checkpointEvery{1000};
  uint64_t checkpointRecords = 4096;
  // A checkpoint flushes the whole file system in one call where the
  // platform has one (Linux's syncfs), else each file written.
  bool bulkSync = true;
  // A message waiting for room in a full journal is refused when for
  // stallLimit the checkpoint has not moved while none was under way and
  // no record was in flight (appended, not settled: its message will
  // settle it), and at the latest when the checkpoint has not moved for
  // fullWait (a slow checkpoint, flushing much on a busy disk, or a message
  // slow to settle, is waited for until then).
  std::chrono::milliseconds stallLimit{2000};
  std::chrono::milliseconds fullWait{20000};
};

class Journal {
 public:
  // Touches no file.
  Journal(platform::Env* env, std::filesystem::path portDir,
          JournalOptions opts);
  // Stops the checkpointer after a last checkpoint (Close).
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Replays the records after the checkpoint into the spool, makes them
  // durable, opens the segments and starts the checkpointer. Call once,
  // before the first Append. An error leaves the journal unusable.
  errs::Error Open();

  // Waits until a record for a message of bodyBytes fits (the checkpoint
  // frees segments). An error when room cannot come: a checkpoint failed
  // meanwhile, the journal failed or closes, or the checkpoint cannot move
  // (see JournalOptions). Call with no lock held that Settled's callers
  // need. Several callers may wake for the same room: a caller that then
  // finds none (HasRoomFor, under the lock its appends take) waits again.
  errs::Error WaitForRoom(size_t bodyBytes);
  // Whether a record for a message of bodyBytes fits now. It stays so until
  // the next Append: only appends take room.
  bool HasRoomFor(size_t bodyBytes);
  // Whether a message of bodyBytes is too large for a segment: its record
  // is then a mark (ownFlush), and its file is flushed on its own.
  bool TooLarge(size_t bodyBytes) const;
  // Appends the record of message msg of batch batch (its spool file's
  // bytes; none with ownFlush), in number order; its sequence number. An
  // error when the journal is full (no wait), has failed or is closing:
  // nothing was appended.
  std::pair<uint64_t, errs::Error> Append(int64_t batch, int64_t msg,
                                          std::string_view body, bool ownFlush);
  // Waits until record seq and every record before it are on disk. After a
  // failed write or flush every call fails (the journal is broken).
  errs::Error Sync(uint64_t seq);
  // Record seq is done with: its file is in place at file (not flushed)
  // when stored, else the message was refused and no file may stay at file
  // (empty: none was ever placed). The checkpoint may pass it: it first
  // flushes a stored file, and removes a refused one (the writer's removal
  // may have failed) and flushes its directory, since no replay looks at
  // numbers behind the checkpoint.
  void Settled(uint64_t seq, std::filesystem::path file, bool stored);

  // Stops the checkpointer and writes the last checkpoint, marked clean
  // when every record is settled: a later start then removes no file and
  // the uploader holds none back. Call when no one appends any more; the
  // journal is unusable after it. The error of that last checkpoint.
  errs::Error Close();

  // Makes the settled files durable and advances the checkpoint as far as
  // every record before it is settled. The checkpointer calls it; tests
  // too.
  errs::Error Checkpoint();

  // Records replayed and files written again by Open (tests, logs).
  int64_t replayed() const { return replayed_; }
  int64_t rewritten() const { return rewritten_; }

 private:
  struct Number {
    int64_t batch = 0, msg = 0;
    auto operator<=>(const Number&) const = default;
  };
  struct Position {
    uint32_t epoch = 1;
    uint64_t pos = 0;      // absolute byte offset in the endless ring
    uint64_t nextSeq = 1;  // the sequence of the record at pos
    Number next;           // the message number of the record at pos
    bool clean = false;    // written at a clean stop: nothing in flight
  };
  struct Pending {
    uint64_t pos;
    Number number;
  };
  // A settled record the checkpoint has not passed yet.
  struct Done {
    uint64_t seq;
    std::filesystem::path file;
    bool stored;
  };

  std::filesystem::path SegmentPath(int i) const;

  // The replay at start, step by step (journal_recovery.cc).
  struct Replay;
  struct Recovery;
  // Replays into the spool; sets ckpt_ to the new boot's start.
  errs::Error Recover();
  // Reads every segment; makes the journal and files directories first
  // when missing.
  errs::Error ReadSegments(Recovery& r);
  // Where the replay starts: the checkpoint, or without one the newest
  // epoch's first record (StartFromNewestEpoch); whether records were lost
  // and from which number files no record backs are removed.
  void FindStart(Recovery& r);
  void StartFromNewestEpoch(Recovery& r);
  // The records after the starting point, as far as they follow on.
  void ReadRecords(Recovery& r);
  // Writes the records' files again where missing or different and makes
  // them durable; the numbers the records stand for.
  std::pair<std::set<Number>, errs::Error> RewriteRecords(
      std::vector<Replay>& records);
  // Removes the files no record backs, or flushes every file when records
  // were lost.
  errs::Error SettleSpool(const Recovery& r, const std::set<Number>& backed);
  // The number the writer gives next, by the writer's own scan of the
  // spool (spool_scan.h).
  std::pair<Number, errs::Error> NextNumber();
  // Opens the segments, writes the checkpoint of this boot's start (its
  // next number from NextNumber) and its mark.
  errs::Error OpenForBoot(Position start);
  // The checkpoint on disk; none when missing or unreadable.
  std::optional<Position> ReadCheckpoint() const;
  // Flushes every message file of the port and its batch directories:
  // when records were lost, whatever is in place is kept.
  errs::Error SyncWholeSpool();
  // Removes the message files numbered from on that are not in backed.
  errs::Error RemoveUnbacked(Number from, const std::set<Number>& backed);
  // Whether a record of size bytes fits at the head now. Needs mu_.
  bool HasRoom(uint64_t size) const;
  errs::Error WriteCheckpoint(const Position& p);
  // Writes and flushes the mark of a boot (kJournalStart, with flags) at
  // at, or at the next segment's start when it does not fit; the position
  // after it.
  std::pair<Position, errs::Error> WriteMark(Position at, uint16_t flags);
  // With every record settled and checkpointed: a clean mark of a new
  // epoch, then a clean checkpoint after it.
  errs::Error CloseClean();
  void CheckpointLoop();

  platform::Env* const env_;
  const std::filesystem::path portDir_, dir_;
  const JournalOptions opts_;
  const uint32_t port_;
  int64_t replayed_ = 0, rewritten_ = 0;

  std::mutex mu_;
  std::condition_variable spaceCv_;  // Append waits for a free segment
  std::condition_variable syncCv_;   // a flush ended
  std::condition_variable ckptCv_;   // the checkpointer is wanted
  std::vector<std::unique_ptr<platform::JournalFile>> segs_;
  Position ckpt_;            // durable checkpoint
  Position head_;            // where the next record goes
  uint64_t synced_ = 0;      // every record up to this one is on disk
  bool syncing_ = false;     // a flush runs
  std::set<int> dirtySegs_;  // written since the last flush began
  // Appended and not settled, by sequence.
  std::map<uint64_t, Pending> unsettled_;
  // Settled records with a file not yet covered by a checkpoint.
  std::vector<Done> written_;
  bool broken_ = false;
  errs::Error brokenErr_;
  bool stopping_ = false;
  bool opened_ = false;
  bool waitingForSpace_ = false;
  bool checkpointing_ = false;
  bool checkpointFailing_ = false;  // logged once per run of failures
  uint64_t checkpointFailures_ = 0;
  std::thread checkpointer_;
};

// The number (batch, message) of the first message whose file the last
// checkpoint of portDir's journal does not cover: a crash before the next
// checkpoint writes it again from its record, so a file delivered and
// removed meanwhile would come back. None when the port has no readable
// checkpoint (a journal then starts anew and replays nothing) or the last
// one was written at a clean stop (every file covered). The uploader
// leaves such messages for a later pass.
std::optional<std::pair<int64_t, int64_t>> FirstUncovered(
    platform::Env* env, const std::filesystem::path& portDir);

// Whether portDir holds a journal whose records may wait to be replayed:
// its checkpoint is not a clean stop's, is unreadable or was removed. A
// clean one is made durable first (an error if that fails), so that the
// caller may number messages without the journal.
std::pair<bool, errs::Error> JournalLeftOpen(
    platform::Env* env, const std::filesystem::path& portDir);

}  // namespace spool
