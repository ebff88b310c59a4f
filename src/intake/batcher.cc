// The batch writer: numbering of the spool, and group commits that make
// several waiting messages durable together.
#include "intake/batcher.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "spool/spool_layout.h"
#include "runtime/logwriter/log.h"

namespace mllp {
namespace fs = std::filesystem;

namespace {

// Removes temporary files a crash left between write and rename; their
// messages were never acknowledged.
void removeLeftovers(platform::Env* env, const fs::path& dir) {
  auto [entries, err] = env->ListDir(dir);
  for (const auto& e : entries) {
    if (!e.isDir && spool::IsTmpName(e.name)) env->Remove(dir / e.name);
  }
}

}  // namespace

std::pair<int64_t, errs::Error> lastDirNum(platform::Env* env,
                                           const fs::path& batchPath) {
  fs::path files = spool::FilesDir(batchPath);
  if (auto err = env->CreateDirs(files)) return {0, err};
  auto [entries, err] = env->ListDir(files);
  if (err) return {0, err};
  int64_t highest = 1;
  for (const auto& e : entries) {
    if (!e.isDir) continue;
    highest = std::max(highest, spool::BatchNumber(e.name).value_or(0));
  }
  return {highest, {}};
}

std::pair<int64_t, errs::Error> lastFileNum(platform::Env* env,
                                            const fs::path& dir) {
  auto [entries, err] = env->ListDir(dir);
  if (err) return {0, err};
  int64_t highest = 0;
  for (const auto& e : entries) {
    if (e.isDir) continue;
    highest = std::max(highest, spool::MsgNumber(e.name).value_or(0));
  }
  return {highest, {}};
}

MessageBatcher::MessageBatcher(fs::path path, Settings& settings, Pool& pool,
                               IntakeOptions opts)
    : batchPath_(std::move(path)),
      settings_(settings),
      pool_(pool),
      opts_(std::move(opts)) {
  opts_.read.cancel = &stopping_;
}

std::unique_ptr<MessageBatcher> NewMsgBatcher(fs::path path, Settings& settings,
                                              Pool& pool, IntakeOptions opts) {
  return std::unique_ptr<MessageBatcher>(
      new MessageBatcher(std::move(path), settings, pool, std::move(opts)));
}

// The connection whose message is first in line writes it, together with
// the messages waiting behind it, and answers them all; the others wait for
// their answer or their turn. So the port's messages are written one group
// at a time, in the order they came, without a hand-off to another thread.
errs::Error MessageBatcher::Submit(std::string_view msg) {
  SocketMsg m;
  m.Msg = msg;
  std::unique_lock lock(chanMu_);
  msgChan_.push_back(&m);
  m.cv.wait(lock, [&] { return m.done || msgChan_.front() == &m; });
  if (m.done) return std::move(m.err);

  size_t take = std::min(msgChan_.size(), opts_.maxGroup);
  std::vector<SocketMsg*> group(msgChan_.begin(), msgChan_.begin() + take);
  lock.unlock();
  size_t written = writeGroup(group);
  lock.lock();
  for (size_t i = 0; i < written; ++i) {
    msgChan_.pop_front();
    group[i]->done = true;
    group[i]->cv.notify_one();
  }
  if (!msgChan_.empty()) msgChan_.front()->cv.notify_one();
  return std::move(m.err);
}

// Numbers the messages of group in order and writes each to a temporary
// file; then flushes them, renames them to their msg names, flushes the
// directory once and answers every message. A group stops at the end of a
// batch, so it never spans two batch directories; returns how many messages
// it answered (at least the first).
size_t MessageBatcher::writeGroup(const std::vector<SocketMsg*>& group) {
  platform::Env* env = opts_.env;
  struct Staged {
    SocketMsg* m;
    fs::path tmp;
    fs::path final;
    std::unique_ptr<platform::StagedFile> file;
  };
  std::vector<Staged> staged;
  const fs::path files = spool::FilesDir(batchPath_);
  fs::path dir;
  bool newDir = false;

  auto fail = [&](SocketMsg* m, std::string_view tag, const errs::Error& e) {
    logwriter::Log(tag, e);
    m->err = errs::Error(std::string(tag) + ": " + e.text());
  };

  size_t taken = 0;
  while (taken < group.size()) {
    SocketMsg* m = group[taken++];
    if (ldn_ == -1) {
      auto [n, err] = lastDirNum(env, batchPath_);
      if (err) {
        fail(m, "ksajfh", err);
        continue;
      }
      ldn_ = n;
    }
    dir = files / spool::BatchDirName(ldn_);
    if (auto [info, err] = env->Stat(dir); !info.isDir) {
      // A failure shows up when the file is written.
      env->CreateDirs(dir);
      newDir = true;
    }
    if (lfn_ == -1) {
      auto [n, err] = lastFileNum(env, dir);
      if (err) {
        fail(m, "jhrin", err);
        continue;
      }
      lfn_ = n;
      std::string line = "Last File Num: " + std::to_string(n) + "\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      removeLeftovers(env, dir);
    }
    int64_t num = lfn_ + 1;
    fs::path tmp = dir / spool::TmpFileName(num);
    auto [file, err] = env->StageFile(tmp, m->Msg, std::nullopt);
    if (err) {
      env->Remove(tmp);
      fail(m, "sreygx", err);
    } else {
      staged.push_back(
          {m, tmp, dir / spool::MsgFileName(num), std::move(file)});
    }
    // A failed write uses up its number too.
    if (num >= spool::kBatchSize) {
      ++ldn_;
      lfn_ = 0;
      break;
    }
    lfn_ = num;
  }

  std::vector<Staged*> renamed;
  for (auto& s : staged) {
    auto err = s.file->Sync();
    if (!err) err = env->RenameFile(s.tmp, s.final);
    if (err) {
      env->Remove(s.tmp);
      fail(s.m, "sreygx", err);
    } else {
      renamed.push_back(&s);
    }
  }
  if (!renamed.empty()) {
    auto err = env->SyncDir(dir);
    // A new batch directory is itself an entry of files, and files may be
    // new in the port directory.
    if (!err && newDir) err = env->SyncDir(files);
    if (!err && newDir) err = env->SyncDir(batchPath_);
    for (Staged* s : renamed) {
      if (err) {
        // Not answered as stored, so not kept either: the sender sends it
        // again, and the uploader must not send this copy as well.
        env->Remove(s->final);
        fail(s->m, "sreygx", err);
      }
    }
  }
  return taken;
}

}  // namespace mllp
