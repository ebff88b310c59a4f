// The spool writer of one port: writes every message handed in by the
// port's connections to a file of its own,
//   <port directory>/files/batchNNNNNNNNN/msgNNNNNNNNN
// (names in spool/spool_layout.h), and answers each caller once its message
// is on disk. Messages of several callers are made durable together (group
// commit). All file work goes through the Env of its options.
//
// With the journal on (options), a message is durable once its record in
// the port's journal is flushed (spool/journal.h); its file is written and
// renamed into place without a flush, and the journal's checkpointer makes
// files durable in bulk. A message larger than a segment gets a record
// without its bytes, and its file is flushed as without the journal. After
// a journal write or flush failed, every message is refused until restart.
//
//   intake::SpoolWriter writer(portDir, {});
//   if (auto err = writer.Submit(text)) ...  // not stored: no acknowledgement
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "platform/in_use.h"
#include "spool/journal.h"
#include "support/errs/errs.h"

namespace intake {

struct SpoolWriterOptions {
  // Every file operation of the spool.
  platform::Env* env = platform::Env::Default();
  // At most this many flushed messages are renamed under one directory
  // flush.
  size_t maxGroup = 64;
  // Messages go through the port's journal (the "intakeJournal" setting).
  bool journal = false;
  spool::JournalOptions journalOpts;
  // How long a message file that another program holds (a virus scanner, a
  // backup agent) is waited for before the message is refused.
  platform::InUseBackOff inUse;
};

// One message handed in by a connection, with its answer. The text stays
// the connection's; it waits for the answer before touching it again.
struct PendingMsg {
  std::string_view Msg;
  errs::Error err;    // why it was not stored; none: it is durable
  bool done = false;  // err is final
  std::condition_variable cv;
  // Set while the message goes through the writer.
  std::filesystem::path dir;  // its batch directory
  int64_t num = 0;            // its number in dir
  bool staged = false;        // written and flushed under its temporary name
  bool ready = false;         // staged or failed: it may be renamed
  int64_t run = 0;            // the rename run it went through, from 1
  int64_t batch = 0;          // the number of dir
  uint64_t seq = 0;           // its journal record; 0: none
  bool ownFlush = false;      // too large for the journal: its file flushed
  // Its rename was refused because another program holds the file: its own
  // connection tries again, while the others go on.
  bool held = false;
};

class SpoolWriter {
 public:
  // Touches no file; the spool is scanned at the first Submit.
  SpoolWriter(std::filesystem::path portDir, SpoolWriterOptions opts);
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  const std::filesystem::path& portDir() const { return portDir_; }

  // With the journal on: replays it into the spool (before the port
  // listens) and opens it. With the journal off: replays a journal an
  // earlier run left and retires it (spool::Journal::Close). Submit calls it
  // when not yet done. An error is logged and every message is refused
  // until it succeeds.
  errs::Error Open();
  // The journal, when on and open (tests).
  spool::Journal* journal() { return journal_.get(); }

  // Hands a message in and waits until it is durable (its file flushed,
  // renamed to its msg name and that name flushed: no error) or refused: the
  // error text begins with the tag kSpoolNoBatchNumber, kSpoolNoMsgNumber or
  // kSpoolNotWritten. A refused message leaves no file behind. Callable from
  // many threads. storedAs, when given, receives the stored message's
  // spool name (spool/spool_name.h).
  errs::Error Submit(std::string_view msg, std::string* storedAs = nullptr);

  // Why the port refuses messages now (its journal could not be opened,
  // or the last message could not be stored); empty while it takes them.
  std::string Refusing();

 private:
  errs::Error submit(std::string_view msg, std::string* storedAs);
  void noteOutcome(const errs::Error& err);
  // Replays, once, the journal a run with the journal on left.
  errs::Error ReplayLeftJournal();
  // Opens the batch directory the next number goes to when needed (after
  // every message before is answered); sets m.err on a scan failure.
  // Called with chanMu_ held; may unlock it meanwhile.
  void openBatch(PendingMsg& m, std::unique_lock<std::mutex>& lock);
  // Gives m the next number, right after openBatch with chanMu_ held since.
  void numberMsg(PendingMsg& m);
  // Writes and flushes m under its temporary name (no lock held).
  void stageMsg(PendingMsg& m);
  // Renames m, held by another program at its first try, waiting for the
  // program to let go with chanMu_ unlocked, then flushes its directory as
  // a run of its own. Called with chanMu_ held by m's own connection.
  void renameHeld(PendingMsg& m, std::unique_lock<std::mutex>& lock);
  // Removes the temporary file of a refused message (no lock held).
  void removeTmp(const std::filesystem::path& tmp);
  // Renames m's temporary file to its msg name: without a flush when its
  // journal record keeps it (no lock held).
  errs::Error renameMsg(const PendingMsg& m);
  static bool unflushedRename(const PendingMsg& m);
  // Renames the ready messages at the head of renameQ_ in order, then
  // flushes their directory and answers what that flush made durable.
  // Called with chanMu_ held by the one connection that is renaming; the
  // next run may be renamed while this flush runs.
  void commitReady(std::unique_lock<std::mutex>& lock);
  // Flushes dir, which holds the renames of every run up to run, and the
  // directories above it when a batch directory was made since their last
  // flush; with seq, flushes the journal up to record seq instead (dir
  // empty) or as well. Called with chanMu_ held; unlocks it meanwhile.
  void flushRun(std::unique_lock<std::mutex>& lock, int64_t run,
                std::filesystem::path dir, uint64_t seq);
  // Run run's flush ended (or it had none); advances runsDurable_. Called
  // with chanMu_ held.
  void endRun(int64_t run);
  // Answers the messages at the head of flushQ_ that are durable or
  // refused. Called with chanMu_ held.
  void answerSettled();

  const std::filesystem::path portDir_;
  const SpoolWriterOptions opts_;

  std::mutex refusingMu_;
  std::string refusing_;  // guarded by refusingMu_

  std::mutex openMu_;  // held by Open
  std::unique_ptr<spool::Journal> journal_;
  std::atomic<bool> opened_ = false;

  // The numbered messages not yet answered, in number order: renameQ_
  // holds those not renamed yet, flushQ_ those renamed (or refused) whose
  // answer waits for a directory flush. Each connection writes and flushes
  // its own message; whichever finds the head of renameQ_ flushed renames
  // the flushed run and flushes the directory, so flushes of several
  // connections run at once while names appear in order. A directory flush
  // covers every rename made before it began, so the next run is renamed
  // while it runs, and several may be under way at once.
  std::mutex chanMu_;
  std::deque<PendingMsg*> renameQ_;
  std::deque<PendingMsg*> flushQ_;
  bool renaming_ = false;    // a connection is renaming a run
  int retrying_ = 0;         // messages in renameHeld, in neither queue
  int64_t runsRenamed_ = 0;  // runs whose renames are done
  // Every run up to this one ended its own flush: those that began after
  // its renames (its directory's, the journal's up to its last record). Its
  // messages are durable unless refused.
  int64_t runsDurable_ = 0;
  std::set<int64_t> runsEnded_;  // runs after runsDurable_ that ended
  // Set while a message waits for both queues to empty (and retrying_ to
  // reach 0) before opening a new batch directory: the uploader clears out
  // every batch but the newest, so a new one must not appear while the one
  // before still has messages on the way. Others wait on openCv_ meanwhile.
  bool opening_ = false;
  std::condition_variable openCv_;
  // The batch being filled and the last message number given in it; -1
  // until found by the first scan. dirReady_: its directory exists.
  int64_t batchNum_ = -1;
  int64_t lastMsgNum_ = -1;
  bool dirReady_ = false;
  // Counts the batch directories made; the entries above them (the batch
  // directory in files, files in the port directory, the port directory in
  // the data directory) were last flushed for parentsSynced_. One made
  // already at the start: an earlier process may have made them and ended
  // before their flush.
  int64_t parentsMade_ = 1;
  int64_t parentsSynced_ = 0;
  // The batch directory of the last flush kept open, made for parentsMade_
  // syncDirMade_; flushes of overlapping runs share it.
  std::shared_ptr<platform::SyncableDir> syncDir_;
  std::filesystem::path syncDirPath_;
  int64_t syncDirMade_ = 0;
};

}  // namespace intake
