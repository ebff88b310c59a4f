// The spool writer: numbering of the spool, and group commits that make
// several waiting messages durable together.
#include "intake/spool_writer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "runtime/logwriter/log.h"
#include "spool/spool_layout.h"
#include "spool/spool_name.h"
#include "spool/spool_scan.h"
#include "support/tags/tags.h"

namespace intake {
namespace fs = std::filesystem;

SpoolWriter::SpoolWriter(fs::path portDir, SpoolWriterOptions opts)
    : portDir_(std::move(portDir)), opts_(opts) {}

namespace {

void fail(PendingMsg& m, std::string_view tag, const errs::Error& e) {
  logwriter::Log(tag, e);
  m.err = errs::Error(tags::Tagged(tag, e.text()));
}

}  // namespace

// A message is numbered on arrival, then written and flushed by its own
// connection, so the flushes of several connections go to the disk
// together (the file system folds them into one journal commit), where
// flushing them one after another on one thread would wait for each. The
// names then appear strictly in number order: whichever connection finds
// the head of the line flushed renames the whole flushed run and flushes
// the directory once for all of it.
std::string SpoolWriter::Refusing() {
  std::lock_guard lock(refusingMu_);
  return refusing_;
}

void SpoolWriter::noteOutcome(const errs::Error& err) {
  std::lock_guard lock(refusingMu_);
  refusing_ = err ? err.text() : "";
}

errs::Error SpoolWriter::Open() {
  if (opened_) return {};
  std::lock_guard guard(openMu_);
  if (opened_) return {};
  if (!opts_.journal) {
    if (auto err = ReplayLeftJournal()) return err;
    opened_ = true;
    return {};
  }
  auto journal =
      std::make_unique<spool::Journal>(opts_.env, portDir_, opts_.journalOpts);
  if (auto err = journal->Open()) {
    logwriter::Log(tags::kJournalFailed, "opening the journal of",
                   portDir_.filename().string(), "failed:", err);
    noteOutcome(err);
    return err;
  }
  noteOutcome({});
  std::lock_guard lock(chanMu_);
  journal_ = std::move(journal);
  opened_ = true;
  return {};
}

// The journal was turned off: records its last run left after the
// checkpoint may stand for acknowledged messages whose files a power cut
// lost. They are replayed, and the journal is retired: closed with a clean
// checkpoint, so that the uploader holds nothing back for it and no later
// start (with the journal on again) removes the files numbered without it.
// Until both are done, no message is numbered: one could take the number
// of a record still waiting.
errs::Error SpoolWriter::ReplayLeftJournal() {
  auto [leftOpen, err] = spool::JournalLeftOpen(opts_.env, portDir_);
  if (!err && leftOpen) {
    spool::Journal journal(opts_.env, portDir_, opts_.journalOpts);
    err = journal.Open();
    if (!err) err = journal.Close();
  }
  if (err) {
    logwriter::Log(tags::kJournalFailed, "replaying the journal left in",
                   portDir_.filename().string(), "failed:", err);
  }
  return err;
}

errs::Error SpoolWriter::Submit(std::string_view msg, std::string* storedAs) {
  errs::Error err = submit(msg, storedAs);
  noteOutcome(err);
  return err;
}

errs::Error SpoolWriter::submit(std::string_view msg, std::string* storedAs) {
  // Until a journal is replayed (this run's, or one an earlier run left),
  // a number given could still be taken by a record waiting in it.
  if (auto err = Open()) {
    return errs::Error(tags::Tagged(tags::kSpoolNotWritten, err.text()));
  }
  PendingMsg m;
  m.Msg = msg;
  std::unique_lock lock(chanMu_);
  for (;;) {
    openBatch(m, lock);
    if (m.err) return std::move(m.err);
    // The room seen here stays until this message's Append below, made
    // under the same lock: only appends take room.
    if (!journal_ || journal_->HasRoomFor(msg.size())) break;
    // Waited for without the lock: the messages that free the journal
    // need it to be answered. Others may take the room first: then again.
    lock.unlock();
    errs::Error err = journal_->WaitForRoom(msg.size());
    if (err) {
      fail(m, tags::kSpoolNotWritten, err);
      return std::move(m.err);
    }
    lock.lock();
  }
  numberMsg(m);
  if (journal_) {
    // Appended as numbered: the journal holds records in number order.
    m.ownFlush = journal_->TooLarge(msg.size());
    auto [seq, err] = journal_->Append(m.batch, m.num, msg, m.ownFlush);
    if (err) {
      fail(m, tags::kSpoolNotWritten, err);
      return std::move(m.err);
    }
    m.seq = seq;
  }
  renameQ_.push_back(&m);
  lock.unlock();
  stageMsg(m);
  lock.lock();
  m.ready = true;
  while (!m.done) {
    if (m.held) {
      renameHeld(m, lock);
    } else if (!renaming_ && !renameQ_.empty() && renameQ_.front()->ready) {
      commitReady(lock);
    } else {
      m.cv.wait(lock);
    }
  }
  if (!m.err && storedAs) {
    *storedAs = spool::SpoolName(m.dir / spool::MsgFileName(m.num));
  }
  return std::move(m.err);
}

void SpoolWriter::openBatch(PendingMsg& m, std::unique_lock<std::mutex>& lock) {
  platform::Env* env = opts_.env;
  openCv_.wait(lock, [&] { return !opening_; });
  if (batchNum_ == -1 || lastMsgNum_ == -1 || !dirReady_) {
    // Opening a batch: every message before has been answered first.
    opening_ = true;
    openCv_.wait(lock, [&] {
      return renameQ_.empty() && flushQ_.empty() && !renaming_ &&
             retrying_ == 0;
    });
    struct Opened {
      SpoolWriter* b;
      ~Opened() {
        b->opening_ = false;
        b->openCv_.notify_all();
      }
    } opened{this};
    if (batchNum_ == -1) {
      auto [n, err] = spool::LastBatchNumber(env, portDir_);
      if (err) return fail(m, tags::kSpoolNoBatchNumber, err);
      batchNum_ = n;
    }
    fs::path dir = spool::FilesDir(portDir_) / spool::BatchDirName(batchNum_);
    if (auto [info, err] = env->Stat(dir); !info.isDir) {
      // A failure shows up when the file is written.
      env->CreateDirs(dir);
      ++parentsMade_;
    }
    dirReady_ = true;
    if (lastMsgNum_ == -1) {
      auto [n, err] = spool::LastMsgNumber(env, dir);
      if (err) return fail(m, tags::kSpoolNoMsgNumber, err);
      lastMsgNum_ = n;
      // The logger only queues the line: the lock is not held for a console.
      logwriter::Log(tags::kLastFileNum, "Last File Num:", n);
      if (env->RenamesKnownDurable()) {
        spool::RemoveTmpFiles(env, dir);
      } else {
        spool::KeepTmpFiles(env, portDir_, dir);
      }
    }
  }
}

void SpoolWriter::numberMsg(PendingMsg& m) {
  m.dir = spool::FilesDir(portDir_) / spool::BatchDirName(batchNum_);
  m.num = lastMsgNum_ + 1;
  m.batch = batchNum_;
  // A failed write uses up its number too.
  if (m.num >= spool::kBatchSize) {
    ++batchNum_;
    lastMsgNum_ = 0;
    dirReady_ = false;
  } else {
    lastMsgNum_ = m.num;
  }
}

void SpoolWriter::stageMsg(PendingMsg& m) {
  platform::Env* env = opts_.env;
  const fs::path tmp = m.dir / spool::TmpFileName(m.num);
  // A scanner may hold a temporary file of the same name that an earlier
  // refused message left pending deletion.
  auto stage = [&] {
    return platform::RetryWhileInUse(opts_.inUse, [&] {
      auto [file, err] = env->StageFile(tmp, m.Msg, std::nullopt);
      if (err) return err;
      // Its record keeps it: the file is closed unflushed.
      if (unflushedRename(m)) return errs::Error();
      return file->Sync();
    });
  };
  errs::Error err = stage();
  if (err) {
    if (auto [info, serr] = env->Stat(m.dir); !serr && !info.exists) {
      // The batch directory was removed by hand: made again, and its entry
      // flushed with the next run.
      env->CreateDirs(m.dir);
      {
        std::lock_guard lock(chanMu_);
        ++parentsMade_;
      }
      err = stage();
    }
  }
  if (err) {
    removeTmp(tmp);
    fail(m, tags::kSpoolNotWritten, err);
  } else {
    m.staged = true;
  }
}

void SpoolWriter::removeTmp(const fs::path& tmp) {
  platform::RetryWhileInUse(opts_.inUse,
                            [&] { return opts_.env->Remove(tmp); });
}

void SpoolWriter::commitReady(std::unique_lock<std::mutex>& lock) {
  renaming_ = true;
  std::vector<PendingMsg*> group;
  while (!renameQ_.empty() && renameQ_.front()->ready &&
         group.size() < opts_.maxGroup) {
    group.push_back(renameQ_.front());
    renameQ_.pop_front();
  }
  lock.unlock();

  const PendingMsg* renamed = nullptr;  // the last one whose name is flushed
  uint64_t journaled = 0;               // the last record of the run
  std::vector<PendingMsg*> held;
  for (PendingMsg* m : group) {
    if (!m->staged) continue;
    if (auto err = renameMsg(*m)) {
      if (err.kind() == errs::Kind::kInUse) {
        // Waited for by its own connection, so that no other message waits
        // behind it.
        held.push_back(m);
        continue;
      }
      removeTmp(m->dir / spool::TmpFileName(m->num));
      fail(*m, tags::kSpoolNotWritten, err);
      continue;
    }
    if (m->seq) journaled = std::max(journaled, m->seq);
    if (!unflushedRename(*m)) renamed = m;
  }

  lock.lock();
  renaming_ = false;
  const int64_t run = ++runsRenamed_;
  for (PendingMsg* m : group) {
    if (std::find(held.begin(), held.end(), m) != held.end()) {
      m->held = true;
      ++retrying_;
      m->cv.notify_one();
      continue;
    }
    m->run = run;
    flushQ_.push_back(m);
  }
  // The next run is renamed while this one's directory flush runs.
  if (!renameQ_.empty() && renameQ_.front()->ready) {
    renameQ_.front()->cv.notify_one();
  }
  // A run holds one batch directory: a new one opens only once the line is
  // empty.
  if (renamed || journaled) {
    flushRun(lock, run, renamed ? renamed->dir : fs::path(), journaled);
  } else {
    endRun(run);  // nothing to flush: every message refused or held
  }
  answerSettled();
}

bool SpoolWriter::unflushedRename(const PendingMsg& m) {
  return m.seq && !m.ownFlush;
}

errs::Error SpoolWriter::renameMsg(const PendingMsg& m) {
  platform::Env* env = opts_.env;
  const fs::path tmp = m.dir / spool::TmpFileName(m.num);
  const fs::path to = m.dir / spool::MsgFileName(m.num);
  return unflushedRename(m) ? env->RenameFileUnflushed(tmp, to)
                            : env->RenameFile(tmp, to);
}

void SpoolWriter::renameHeld(PendingMsg& m,
                             std::unique_lock<std::mutex>& lock) {
  m.held = false;
  lock.unlock();
  errs::Error err =
      platform::RetryWhileInUse(opts_.inUse, [&] { return renameMsg(m); });
  if (err) {
    removeTmp(m.dir / spool::TmpFileName(m.num));
    fail(m, tags::kSpoolNotWritten, err);
  }
  lock.lock();
  --retrying_;
  // A run of its own, numbered after the rename, so that a flush that
  // counts as covering it began after it; a refused message goes through
  // the queue too, so that its journal record is settled.
  const int64_t run = ++runsRenamed_;
  m.run = run;
  flushQ_.push_back(&m);
  if (!err) {
    flushRun(lock, run, unflushedRename(m) ? fs::path() : m.dir, m.seq);
  } else {
    endRun(run);
  }
  answerSettled();
}

// dir is a copy: once unlocked, another flush may answer the message it
// came from.
void SpoolWriter::flushRun(std::unique_lock<std::mutex>& lock, int64_t run,
                           fs::path dir, uint64_t seq) {
  platform::Env* env = opts_.env;
  const int64_t made = parentsMade_;
  // A run of journaled messages alone flushes no directory: the checkpoint
  // does.
  const bool dirs = !dir.empty();
  const bool parents = dirs && parentsSynced_ < made;
  // The handle is kept from run to run, and opened anew after any batch
  // directory was made (it may be this one, made again).
  std::shared_ptr<platform::SyncableDir> handle;
  if (syncDirPath_ == dir && syncDirMade_ == made) handle = syncDir_;
  lock.unlock();

  errs::Error err;
  bool opened = false;
  if (dirs && !handle) {
    auto [h, openErr] = env->OpenDirForSync(dir);
    err = openErr;
    handle = std::move(h);
    opened = !err;
  }
  if (dirs && !err) err = handle->Sync();
  // A new batch directory is itself an entry of files, files may be new in
  // the port directory, and the port directory in the data directory (the
  // service makes both at its start and flushes neither).
  const fs::path files = spool::FilesDir(portDir_);
  if (!err && parents) err = env->SyncDir(files);
  if (!err && parents) err = env->SyncDir(portDir_);
  if (!err && parents) err = env->SyncDir(portDir_.parent_path());
  // One journal flush answers every record appended before it began.
  if (!err && seq) err = journal_->Sync(seq);

  lock.lock();
  if (opened && made >= syncDirMade_) {
    syncDir_ = std::move(handle);
    syncDirPath_ = dir;
    syncDirMade_ = made;
  }
  if (!err) {
    if (parents) parentsSynced_ = std::max(parentsSynced_, made);
  } else {
    // Not answered as stored, so not kept either: the sender sends it
    // again, and the uploader must not send this copy as well.
    for (PendingMsg* m : flushQ_) {
      if (m->run != run || m->err) continue;
      env->Remove(m->dir / spool::MsgFileName(m->num));
      fail(*m, tags::kSpoolNotWritten, err);
    }
  }
  endRun(run);
}

// A later run's flush never answers an earlier one: it may cover other
// things (a journal flush, not a directory's; a record flushed long ago,
// not the journal's newest), so each run waits for its own.
void SpoolWriter::endRun(int64_t run) {
  runsEnded_.insert(run);
  while (!runsEnded_.empty() && *runsEnded_.begin() == runsDurable_ + 1) {
    runsEnded_.erase(runsEnded_.begin());
    ++runsDurable_;
  }
}

void SpoolWriter::answerSettled() {
  while (!flushQ_.empty()) {
    PendingMsg* m = flushQ_.front();
    if (!m->err && m->run > runsDurable_) break;
    flushQ_.pop_front();
    if (m->seq) {
      // A file flushed on its own needs no checkpoint's flush; the file of
      // a refused message must be gone before the checkpoint passes it.
      const bool stored = !m->err;
      const bool own = stored && m->ownFlush;
      journal_->Settled(m->seq,
                        own ? fs::path() : m->dir / spool::MsgFileName(m->num),
                        stored);
    }
    m->done = true;
    m->cv.notify_one();
  }
  if (opening_ && flushQ_.empty() && renameQ_.empty() && !renaming_ &&
      retrying_ == 0) {
    openCv_.notify_all();
  }
}

}  // namespace intake
