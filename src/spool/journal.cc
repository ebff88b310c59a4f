// The intake journal: the ring of segments, group commit, the checkpointer
// and the replay at start.
#include "spool/journal.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "runtime/logwriter/log.h"
#include "spool/journal_record.h"
#include "spool/spool_layout.h"
#include "spool/spool_scan.h"
#include "support/tags/tags.h"

namespace spool {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheckpointTmp = "checkpoint.tmp";

// "journal-checkpoint <epoch> <pos> <next sequence> <next batch> <next
// message> <crc32c of the rest>".
std::string EncodeCheckpoint(uint32_t epoch, uint64_t pos, uint64_t next,
                             int64_t batch, int64_t msg, bool clean) {
  std::string body = "journal-checkpoint " + std::to_string(epoch) + " " +
                     std::to_string(pos) + " " + std::to_string(next) + " " +
                     std::to_string(batch) + " " + std::to_string(msg) + " " +
                     (clean ? "1" : "0");
  return body + " " + std::to_string(Crc32c(body)) + "\n";
}

struct Decoded {
  uint32_t epoch;
  uint64_t pos, next;
  int64_t batch, msg;
  bool clean;
};

std::optional<Decoded> DecodeCheckpoint(const std::string& text) {
  unsigned long epoch = 0;
  unsigned long long pos = 0, next = 0, crc = 0;
  long long batch = 0, msg = 0;
  int clean = 0, used = 0;
  if (std::sscanf(text.c_str(),
                  "journal-checkpoint %lu %llu %llu %lld %lld %d%n", &epoch,
                  &pos, &next, &batch, &msg, &clean, &used) != 6) {
    return std::nullopt;
  }
  if (std::sscanf(text.c_str() + used, " %llu", &crc) != 1 ||
      crc != Crc32c(std::string_view(text).substr(0, used))) {
    return std::nullopt;
  }
  return Decoded{
      static_cast<uint32_t>(epoch), pos, next, batch, msg, clean == 1};
}

uint32_t PortOf(const fs::path& portDir) {
  return static_cast<uint32_t>(
      PortOfDirName(portDir.filename().string()).value_or(0));
}

}  // namespace

Journal::Journal(platform::Env* env, fs::path portDir, JournalOptions opts)
    : env_(env),
      portDir_(std::move(portDir)),
      dir_(portDir_ / kJournalDir),
      opts_(opts),
      port_(PortOf(portDir_)) {}

Journal::~Journal() { Close(); }

errs::Error Journal::Close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ckptCv_.notify_all();
  spaceCv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  // Every caller is gone: the last checkpoint covers everything written,
  // and says so when every record is settled.
  bool clean = false;
  {
    std::lock_guard lock(mu_);
    if (!opened_) return {};
    clean = unsettled_.empty() && !broken_;
  }
  errs::Error err = Checkpoint();
  if (!err && clean) err = CloseClean();
  std::lock_guard lock(mu_);
  opened_ = false;
  return err;
}

// A mark of a new boot, clean, before the clean checkpoint after it: a
// start that finds the checkpoint removed then replays none of the records
// before the mark, whose numbers may be given again meanwhile (a refused
// message's, while the journal is off), and removes no file.
errs::Error Journal::CloseClean() {
  Position at;
  {
    std::lock_guard lock(mu_);
    if (ckpt_.nextSeq != head_.nextSeq) {
      return errs::Error("the last journal checkpoint was not written");
    }
    at = head_;
  }
  ++at.epoch;
  auto [after, err] = WriteMark(at, kJournalClean);
  if (err) return err;
  after.clean = true;
  if (auto werr = WriteCheckpoint(after)) return werr;
  std::lock_guard lock(mu_);
  ckpt_ = head_ = after;
  return {};
}

std::pair<Journal::Position, errs::Error> Journal::WriteMark(Position at,
                                                             uint16_t flags) {
  const uint64_t S = opts_.segmentBytes;
  const uint64_t size = JournalRecordBytes(0);
  if (at.pos % S + size > S) at.pos = (at.pos / S + 1) * S;
  std::string bytes;
  EncodeJournalRecord({at.epoch,
                       static_cast<uint16_t>(port_),
                       static_cast<uint16_t>(kJournalStart | flags),
                       at.nextSeq,
                       at.next.batch,
                       at.next.msg,
                       {}},
                      bytes);
  auto& seg = segs_[(at.pos / S) % static_cast<uint64_t>(opts_.segments)];
  errs::Error err = seg->Write(at.pos % S, bytes);
  if (!err) err = seg->Sync();
  if (err) return {at, err};
  at.pos += size;
  ++at.nextSeq;
  return {at, {}};
}

fs::path Journal::SegmentPath(int i) const {
  return dir_ / ("segment" + std::to_string(i));
}

errs::Error Journal::Open() {
  if (auto err = Recover()) return err;
  {
    std::lock_guard lock(mu_);
    opened_ = true;
  }
  checkpointer_ = std::thread([this] { CheckpointLoop(); });
  return {};
}

errs::Error Journal::RemoveUnbacked(Number from,
                                    const std::set<Number>& backed) {
  auto [batches, err] = BatchDirs(env_, portDir_);
  if (err) return err;
  for (const auto& b : batches) {
    const int64_t batch = BatchNumber(b.filename().string()).value_or(0);
    if (batch < from.batch) continue;
    auto [files, ferr] = MsgFiles(env_, b);
    if (ferr) return ferr;
    bool removed = false;
    for (const auto& f : files) {
      Number n{batch, MsgNumber(f.filename().string()).value_or(0)};
      if (n < from || backed.contains(n)) continue;
      if (auto e = env_->Remove(f)) return e;
      removed = true;
    }
    if (removed) {
      if (auto e = env_->SyncDir(b)) return e;
    }
  }
  return {};
}

errs::Error Journal::SyncWholeSpool() {
  auto [batches, err] = BatchDirs(env_, portDir_);
  if (err) return err;
  for (const auto& b : batches) {
    auto [files, ferr] = MsgFiles(env_, b);
    if (ferr) return ferr;
    for (const auto& f : files) {
      if (auto e = env_->SyncFile(f)) return e;
    }
    if (auto e = env_->SyncDir(b)) return e;
  }
  return {};
}

errs::Error Journal::WriteCheckpoint(const Position& p) {
  // Flushes the journal directory too: the segments' entries with it.
  return platform::WriteFileDurably(
      env_, dir_ / kCheckpointTmp, dir_ / kCheckpointName,
      EncodeCheckpoint(p.epoch, p.pos, p.nextSeq, p.next.batch, p.next.msg,
                       p.clean));
}

std::optional<Journal::Position> Journal::ReadCheckpoint() const {
  auto [text, err] = env_->ReadFile(dir_ / kCheckpointName, 4096);
  if (err) return std::nullopt;
  std::optional<Decoded> ck = DecodeCheckpoint(text);
  if (!ck) return std::nullopt;
  return Position{
      ck->epoch, ck->pos, ck->next, {ck->batch, ck->msg}, ck->clean};
}

bool Journal::TooLarge(size_t bodyBytes) const {
  return JournalRecordBytes(bodyBytes) > opts_.segmentBytes;
}

bool Journal::HasRoom(uint64_t size) const {
  const uint64_t S = opts_.segmentBytes;
  const uint64_t N = static_cast<uint64_t>(opts_.segments);
  uint64_t pos = head_.pos;
  if (pos % S + size > S) pos = (pos / S + 1) * S;
  // The segment pos lies in must be wholly behind the checkpoint in its
  // last round.
  return pos / S < N + ckpt_.pos / S;
}

bool Journal::HasRoomFor(size_t bodyBytes) {
  std::lock_guard lock(mu_);
  return HasRoom(JournalRecordBytes(TooLarge(bodyBytes) ? 0 : bodyBytes));
}

errs::Error Journal::WaitForRoom(size_t bodyBytes) {
  const uint64_t size = JournalRecordBytes(TooLarge(bodyBytes) ? 0 : bodyBytes);
  std::unique_lock lock(mu_);
  // A checkpoint that fails meanwhile ends the wait: the message is then
  // refused rather than its sender held for as long as the disk fails. So
  // does a checkpoint that cannot move: for opts_.stallLimit none ran and no
  // record was in flight to let it; a slow one, or one held by a message
  // slow to settle, is waited for until it has not moved for
  // opts_.fullWait.
  const uint64_t failures = checkpointFailures_;
  const auto now = std::chrono::steady_clock::now;
  auto movedAt = now(), stalledSince = now();
  uint64_t seen = ckpt_.nextSeq;
  errs::Error err;
  for (;;) {
    if (!opened_) err = errs::Error("the journal is not open");
    if (broken_) err = brokenErr_;
    if (stopping_) err = errs::Error("the journal is closing");
    if (err || HasRoom(size)) break;
    if (checkpointFailures_ != failures) {
      err = errs::Error("the journal is full: its checkpoint failed");
      break;
    }
    if (now() - stalledSince >= opts_.stallLimit ||
        now() - movedAt >= opts_.fullWait) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          now() - movedAt);
      err =
          errs::Error("the journal is full: its checkpoint has not moved for " +
                      std::to_string(ms.count()) + " ms");
      break;
    }
    waitingForSpace_ = true;
    ckptCv_.notify_one();
    spaceCv_.wait_for(
        lock, std::min<std::chrono::milliseconds>(std::chrono::milliseconds(50),
                                                  opts_.stallLimit));
    if (ckpt_.nextSeq != seen) movedAt = now();
    if (ckpt_.nextSeq != seen || checkpointing_ || !unsettled_.empty()) {
      stalledSince = now();
    }
    seen = ckpt_.nextSeq;
  }
  waitingForSpace_ = false;
  return err;
}

std::pair<uint64_t, errs::Error> Journal::Append(int64_t batch, int64_t msg,
                                                 std::string_view body,
                                                 bool ownFlush) {
  const uint64_t S = opts_.segmentBytes;
  const uint64_t N = static_cast<uint64_t>(opts_.segments);
  if (ownFlush) body = {};
  const uint64_t size = JournalRecordBytes(body.size());
  if (size > S) return {0, errs::Error("the message is larger than a segment")};
  std::unique_lock lock(mu_);
  if (!opened_) return {0, errs::Error("the journal is not open")};
  if (broken_) return {0, brokenErr_};
  if (stopping_) return {0, errs::Error("the journal is closing")};
  if (!HasRoom(size)) {
    // The caller did not wait for room (HasRoomFor) under the lock it
    // appends with.
    return {0, errs::Error("the journal is full")};
  }
  uint64_t pos = head_.pos;
  if (pos % S + size > S) pos = (pos / S + 1) * S;

  JournalRecord r{head_.epoch,
                  static_cast<uint16_t>(port_),
                  static_cast<uint16_t>(ownFlush ? kJournalOwnFlush : 0),
                  head_.nextSeq,
                  batch,
                  msg,
                  body};
  std::string bytes;
  bytes.reserve(size);
  EncodeJournalRecord(r, bytes);
  const int seg = static_cast<int>((pos / S) % N);
  // Written under the lock: records reach the file in sequence order, so a
  // flush that covers one covers every one before it.
  if (auto err = segs_[seg]->Write(pos % S, bytes)) {
    broken_ = true;
    brokenErr_ = err;
    logwriter::Log(tags::kJournalFailed, err);
    syncCv_.notify_all();
    spaceCv_.notify_all();
    return {0, err};
  }
  const uint64_t seq = head_.nextSeq++;
  head_.pos = pos + size;
  head_.next = {batch, msg + 1};
  unsettled_[seq] = {pos, {batch, msg}};
  dirtySegs_.insert(seg);
  // Past half the ring the checkpointer starts at once, so that under a
  // steady load the ring is freed before it fills and intake never waits.
  if (!checkpointing_ && (head_.pos - ckpt_.pos) * 2 > S * N) {
    ckptCv_.notify_one();
  }
  return {seq, errs::Error()};
}

errs::Error Journal::Sync(uint64_t seq) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (synced_ >= seq) return {};
    if (broken_) return brokenErr_;
    if (!syncing_) break;
    syncCv_.wait(lock);
  }
  // This flush answers every record appended before it began.
  syncing_ = true;
  const uint64_t target = head_.nextSeq - 1;
  std::set<int> dirty = std::move(dirtySegs_);
  dirtySegs_.clear();
  lock.unlock();
  errs::Error err;
  for (int i : dirty) {
    if (!err) err = segs_[i]->Sync();
  }
  lock.lock();
  syncing_ = false;
  if (err) {
    if (!broken_) logwriter::Log(tags::kJournalFailed, err);
    broken_ = true;
    brokenErr_ = err;
    spaceCv_.notify_all();
  } else {
    synced_ = std::max(synced_, target);
  }
  syncCv_.notify_all();
  if (synced_ >= seq) return {};
  return brokenErr_;
}

void Journal::Settled(uint64_t seq, fs::path file, bool stored) {
  std::lock_guard lock(mu_);
  unsettled_.erase(seq);
  if (!file.empty()) written_.push_back({seq, std::move(file), stored});
  if (waitingForSpace_ ||
      head_.nextSeq - ckpt_.nextSeq >= opts_.checkpointRecords) {
    ckptCv_.notify_one();
  }
}

errs::Error Journal::Checkpoint() {
  std::unique_lock lock(mu_);
  if (checkpointing_) return {};
  Position to = head_;
  if (!unsettled_.empty()) {
    to.nextSeq = unsettled_.begin()->first;
    to.pos = unsettled_.begin()->second.pos;
    to.next = unsettled_.begin()->second.number;
  }
  if (to.nextSeq == ckpt_.nextSeq && to.pos == ckpt_.pos &&
      to.next == ckpt_.next && to.clean == ckpt_.clean) {
    return {};
  }
  std::vector<Done> files, later;
  for (auto& w : written_) (w.seq < to.nextSeq ? files : later).push_back(w);
  written_ = std::move(later);
  checkpointing_ = true;
  lock.unlock();

  // A file or directory gone since (the uploader delivered and removed it)
  // needs no flush.
  auto gone = [&](const fs::path& p) {
    auto [info, err] = env_->Stat(p);
    return !err && !info.exists;
  };
  errs::Error err;
  std::set<fs::path> dirs;
  for (const auto& f : files) dirs.insert(f.file.parent_path());
  // A refused message's file may still be there, whole or in part (its
  // removal failed), or its removal may not be durable yet: once the
  // checkpoint passes its record, no replay would remove it. Removed here,
  // before its directory's flush below.
  for (const auto& f : files) {
    if (err) break;
    if (!f.stored && !gone(f.file)) err = env_->Remove(f.file);
  }
  // One flush of the file system costs far less than one per file; where
  // there is none, each file is flushed here, away from the intake.
  const bool bulk = opts_.bulkSync && !err && !files.empty() &&
                    !env_->SyncFileSystem(portDir_);
  for (const auto& f : files) {
    if (err || bulk) break;
    if (!f.stored) continue;
    if (auto e = env_->SyncFile(f.file); e && !gone(f.file)) err = e;
  }
  for (const auto& d : dirs) {
    if (err) break;
    if (auto e = env_->SyncDir(d); e && !gone(d)) err = e;
  }
  // A new batch directory is an entry of files/, and files/ may be new.
  if (!err) err = env_->SyncDir(FilesDir(portDir_));
  if (!err) err = env_->SyncDir(portDir_);
  if (!err) err = WriteCheckpoint(to);

  lock.lock();
  checkpointing_ = false;
  if (err) {
    written_.insert(written_.end(), files.begin(), files.end());
    if (!checkpointFailing_) logwriter::Log(tags::kCheckpointFailed, err);
    checkpointFailing_ = true;
    ++checkpointFailures_;
    spaceCv_.notify_all();
    return err;
  }
  checkpointFailing_ = false;
  ckpt_ = to;
  spaceCv_.notify_all();
  return {};
}

std::optional<std::pair<int64_t, int64_t>> FirstUncovered(
    platform::Env* env, const fs::path& portDir) {
  auto [text, err] =
      env->ReadFile(portDir / kJournalDir / kCheckpointName, 4096);
  if (err) return std::nullopt;
  std::optional<Decoded> ck = DecodeCheckpoint(text);
  if (!ck || ck->clean) return std::nullopt;
  return std::pair{ck->batch, ck->msg};
}

std::pair<bool, errs::Error> JournalLeftOpen(platform::Env* env,
                                             const fs::path& portDir) {
  const fs::path dir = portDir / kJournalDir;
  const fs::path path = dir / kCheckpointName;
  auto [info, statErr] = env->Stat(path);
  if (!statErr && !info.exists) {
    // Removed by hand: the records may still wait.
    auto [dirInfo, dirErr] = env->Stat(dir);
    return {dirErr || dirInfo.exists, {}};
  }
  auto [text, err] = env->ReadFile(path, 4096);
  std::optional<Decoded> ck;
  if (!err) ck = DecodeCheckpoint(text);
  if (!ck || !ck->clean) return {true, {}};
  // A retirement that failed at its last flush may have left this clean
  // checkpoint in place unflushed: a power cut would bring back the one
  // before, and with it the records.
  errs::Error serr = env->SyncFile(path);
  if (!serr) serr = env->SyncDir(dir);
  return {false, serr};
}

void Journal::CheckpointLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    ckptCv_.wait_for(lock, opts_.checkpointEvery);
    if (stopping_) break;
    lock.unlock();
    Checkpoint();
    lock.lock();
  }
}

}  // namespace spool
