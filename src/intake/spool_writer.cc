// The spool writer: numbering of the spool, and group commits that make
// several waiting messages durable together.
#include "intake/spool_writer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "runtime/logwriter/log.h"
#include "spool/spool_layout.h"
#include "spool/spool_scan.h"
#include "support/tags/tags.h"

namespace mllp {
namespace fs = std::filesystem;

SpoolWriter::SpoolWriter(fs::path portDir, SpoolWriterOptions opts)
    : portDir_(std::move(portDir)), opts_(opts) {}

namespace {

void fail(SocketMsg& m, std::string_view tag, const errs::Error& e) {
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
errs::Error SpoolWriter::Submit(std::string_view msg) {
  SocketMsg m;
  m.Msg = msg;
  std::unique_lock lock(chanMu_);
  numberMsg(m, lock);
  if (m.err) return std::move(m.err);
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
  return std::move(m.err);
}

void SpoolWriter::numberMsg(SocketMsg& m, std::unique_lock<std::mutex>& lock) {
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
      logwriter::LogText("Last File Num: " + std::to_string(n));
      if (env->RenamesKnownDurable()) {
        spool::RemoveTmpFiles(env, dir);
      } else {
        spool::KeepTmpFiles(env, portDir_, dir);
      }
    }
  }
  m.dir = spool::FilesDir(portDir_) / spool::BatchDirName(batchNum_);
  m.num = lastMsgNum_ + 1;
  // A failed write uses up its number too.
  if (m.num >= spool::kBatchSize) {
    ++batchNum_;
    lastMsgNum_ = 0;
    dirReady_ = false;
  } else {
    lastMsgNum_ = m.num;
  }
}

void SpoolWriter::stageMsg(SocketMsg& m) {
  platform::Env* env = opts_.env;
  const fs::path tmp = m.dir / spool::TmpFileName(m.num);
  // A scanner may hold a temporary file of the same name that an earlier
  // refused message left pending deletion.
  auto stage = [&] {
    return platform::RetryWhileInUse(opts_.inUse, [&] {
      auto [file, err] = env->StageFile(tmp, m.Msg, std::nullopt);
      return err ? err : file->Sync();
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
  platform::Env* env = opts_.env;
  renaming_ = true;
  std::vector<SocketMsg*> run;
  while (!renameQ_.empty() && renameQ_.front()->ready &&
         run.size() < opts_.maxGroup) {
    run.push_back(renameQ_.front());
    renameQ_.pop_front();
  }
  lock.unlock();

  const SocketMsg* renamed = nullptr;
  std::vector<SocketMsg*> held;
  for (SocketMsg* m : run) {
    if (!m->staged) continue;
    fs::path tmp = m->dir / spool::TmpFileName(m->num);
    if (auto err = env->RenameFile(tmp, m->dir / spool::MsgFileName(m->num))) {
      if (err.kind() == errs::Kind::kInUse) {
        // Waited for by its own connection, so that no other message waits
        // behind it.
        held.push_back(m);
        continue;
      }
      removeTmp(tmp);
      fail(*m, tags::kSpoolNotWritten, err);
    } else {
      renamed = m;
    }
  }

  lock.lock();
  renaming_ = false;
  const int64_t seq = ++runsRenamed_;
  for (SocketMsg* m : run) {
    if (std::find(held.begin(), held.end(), m) != held.end()) {
      m->held = true;
      ++retrying_;
      m->cv.notify_one();
      continue;
    }
    m->run = seq;
    flushQ_.push_back(m);
  }
  // The next run is renamed while this one's directory flush runs.
  if (!renameQ_.empty() && renameQ_.front()->ready) {
    renameQ_.front()->cv.notify_one();
  }
  // A run holds one batch directory: a new one opens only once the line is
  // empty.
  if (renamed) flushRun(lock, seq, renamed->dir);
  answerSettled();
}

void SpoolWriter::renameHeld(SocketMsg& m, std::unique_lock<std::mutex>& lock) {
  platform::Env* env = opts_.env;
  m.held = false;
  lock.unlock();
  const fs::path tmp = m.dir / spool::TmpFileName(m.num);
  errs::Error err = platform::RetryWhileInUse(opts_.inUse, [&] {
    return env->RenameFile(tmp, m.dir / spool::MsgFileName(m.num));
  });
  if (err) {
    removeTmp(tmp);
    fail(m, tags::kSpoolNotWritten, err);
  }
  lock.lock();
  --retrying_;
  if (err) {
    m.done = true;
  } else {
    // A run of its own: numbered after the rename, so that a flush that
    // counts as covering it began after it.
    const int64_t seq = ++runsRenamed_;
    m.run = seq;
    flushQ_.push_back(&m);
    flushRun(lock, seq, m.dir);
  }
  answerSettled();
}

// dir is a copy: once unlocked, another flush may answer the message it
// came from.
void SpoolWriter::flushRun(std::unique_lock<std::mutex>& lock, int64_t run,
                           fs::path dir) {
  platform::Env* env = opts_.env;
  const int64_t made = parentsMade_;
  const bool parents = parentsSynced_ < made;
  // The handle is kept from run to run, and opened anew after any batch
  // directory was made (it may be this one, made again).
  std::shared_ptr<platform::SyncableDir> handle;
  if (syncDirPath_ == dir && syncDirMade_ == made) handle = syncDir_;
  lock.unlock();

  errs::Error err;
  bool opened = false;
  if (!handle) {
    auto [h, openErr] = env->OpenDirForSync(dir);
    err = openErr;
    handle = std::move(h);
    opened = !err;
  }
  if (!err) err = handle->Sync();
  // A new batch directory is itself an entry of files, files may be new in
  // the port directory, and the port directory in the data directory (the
  // service makes both at its start and flushes neither).
  const fs::path files = spool::FilesDir(portDir_);
  if (!err && parents) err = env->SyncDir(files);
  if (!err && parents) err = env->SyncDir(portDir_);
  if (!err && parents) err = env->SyncDir(portDir_.parent_path());

  lock.lock();
  if (opened && made >= syncDirMade_) {
    syncDir_ = std::move(handle);
    syncDirPath_ = dir;
    syncDirMade_ = made;
  }
  if (!err) {
    // This flush began after the renames of every run up to run.
    runsDurable_ = std::max(runsDurable_, run);
    if (parents) parentsSynced_ = std::max(parentsSynced_, made);
  } else if (runsDurable_ < run) {
    // Not answered as stored, so not kept either: the sender sends it
    // again, and the uploader must not send this copy as well.
    for (SocketMsg* m : flushQ_) {
      if (m->run != run || m->err) continue;
      env->Remove(m->dir / spool::MsgFileName(m->num));
      fail(*m, tags::kSpoolNotWritten, err);
    }
  }
}

void SpoolWriter::answerSettled() {
  while (!flushQ_.empty()) {
    SocketMsg* m = flushQ_.front();
    if (!m->err && m->run > runsDurable_) break;
    flushQ_.pop_front();
    m->done = true;
    m->cv.notify_one();
  }
  if (opening_ && flushQ_.empty() && renameQ_.empty() && !renaming_ &&
      retrying_ == 0) {
    openCv_.notify_all();
  }
}

}  // namespace mllp
