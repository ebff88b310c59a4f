// The journal's replay at start (Journal::Recover) in its steps: the
// segments as they are, the point the replay starts from, the records after
// it, the spool files written again from them, the files no record backs
// removed (or, when records were lost, every file flushed), and the journal
// opened for this boot.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "spool/journal.h"
#include "spool/journal_record.h"
#include "spool/spool_layout.h"
#include "spool/spool_scan.h"
#include "support/tags/tags.h"

namespace spool {
namespace fs = std::filesystem;

// A record whose message goes into the spool again.
struct Journal::Replay {
  int64_t batch, msg;
  std::string_view body;  // points into Recovery::segments
  bool ownFlush;
};

// What each step finds for the next.
struct Journal::Recovery {
  // Every segment as it is now; a missing one reads as empty.
  std::vector<std::string> segments;
  bool segmentMissing = false, segmentFound = false;
  // The records to replay begin here.
  Position from;
  // Records that can no longer be read may stand for files not flushed
  // yet: every file in place is made durable instead.
  bool lost = false;
  // Files numbered from here on exist only through records replayed: any
  // other was never acknowledged, and may be part of its message.
  std::optional<Number> removeFrom;
  std::vector<Replay> records;  // in the order written
  // After the last record read: where this boot's records begin.
  uint64_t pos = 0, seq = 1;
};

namespace {

// Calls fn with every whole record from the start of each segment on.
template <typename Fn>
void EachRecord(const std::vector<std::string>& segments, Fn fn) {
  for (const auto& d : segments) {
    std::string_view rest(d);
    while (auto r = DecodeJournalRecord(rest)) {
      fn(*r);
      rest.remove_prefix(JournalRecordBytes(r->body.size()));
    }
  }
}

}  // namespace

errs::Error Journal::Recover() {
  Recovery r;
  if (auto err = ReadSegments(r)) return err;
  FindStart(r);
  ReadRecords(r);
  auto [backed, err] = RewriteRecords(r.records);
  if (err) return err;
  if (auto serr = SettleSpool(r, backed)) return serr;
  // A new epoch: bytes a crash left after pos never pass for its records.
  return OpenForBoot({r.from.epoch + 1, r.pos, r.seq, {}});
}

errs::Error Journal::ReadSegments(Recovery& r) {
  auto [dirInfo, statErr] = env_->Stat(dir_);
  if (statErr) return statErr;
  if (!dirInfo.exists) {
    if (auto err = env_->CreateDirs(dir_)) return err;
  }
  if (auto err = env_->CreateDirs(FilesDir(portDir_))) return err;
  r.segments.resize(opts_.segments);
  for (int i = 0; i < opts_.segments; ++i) {
    auto [info, err] = env_->Stat(SegmentPath(i));
    if (err) return err;
    if (!info.exists) {
      r.segmentMissing = true;
      continue;
    }
    r.segmentFound = true;
    auto [text, rerr] = env_->ReadFile(SegmentPath(i), opts_.segmentBytes);
    if (rerr) return rerr;
    r.segments[i] = std::move(text);
  }
  return {};
}

void Journal::FindStart(Recovery& r) {
  std::optional<Position> ck = ReadCheckpoint();
  if (!ck) return StartFromNewestEpoch(r);
  r.from = *ck;
  r.from.clean = false;
  if (r.segmentMissing) {
    r.lost = true;
    logwriter::Log(tags::kJournalLost, "a journal segment is missing in " +
                                           platform::Utf8OfPath(dir_) +
                                           "; its records are not replayed");
  } else if (!ck->clean) {
    // Not after a clean stop: every file was flushed and none is partial;
    // files placed by hand since are the operator's.
    r.removeFrom = r.from.next;
  }
}

// No checkpoint says where new records begin: every whole record of the
// newest epoch is replayed (some again, delivered twice at worst), so that
// a start that fails part way loses nothing the next one needs. Every start
// marks its epoch once its spool is durable, before any message is
// numbered, so the newest epoch holds no record whose number was given
// again since. Its first record (the mark, or the oldest the ring kept:
// those before it are durable) says where files stop being durable; a clean
// mark that none follow. The new boot takes an epoch above every one in the
// segments.
void Journal::StartFromNewestEpoch(Recovery& r) {
  uint32_t top = 0;
  bool any = false;
  EachRecord(r.segments, [&](const JournalRecord& rec) {
    top = std::max(top, rec.epoch);
    any = true;
  });
  r.from = {top + 1, 0, 1, {}};
  if (any || r.segmentFound) {
    r.lost = true;
    logwriter::Log(tags::kJournalLost,
                   "the journal checkpoint in " + platform::Utf8OfPath(dir_) +
                       " is missing or unreadable; the journal starts anew");
  }
  std::optional<JournalRecord> first;
  EachRecord(r.segments, [&](const JournalRecord& rec) {
    if (rec.epoch + 1 != r.from.epoch) return;
    if (!first || rec.sequence < first->sequence) first = rec;
    if (!(rec.flags & kJournalStart)) {
      r.records.push_back(
          {rec.batch, rec.msg, rec.body, (rec.flags & kJournalOwnFlush) != 0});
    }
  });
  if (first && !(first->flags & kJournalClean) && !r.segmentMissing) {
    r.removeFrom = Number{first->batch, first->msg};
  }
}

void Journal::ReadRecords(Recovery& r) {
  const uint64_t S = opts_.segmentBytes;
  const uint64_t N = static_cast<uint64_t>(opts_.segments);
  r.pos = r.from.pos;
  r.seq = r.from.nextSeq;
  auto at = [&](uint64_t p) -> std::optional<JournalRecord> {
    const std::string& d = r.segments[(p / S) % N];
    const uint64_t off = p % S;
    if (off >= d.size()) return std::nullopt;
    auto rec = DecodeJournalRecord(std::string_view(d).substr(off));
    if (!rec || rec->epoch != r.from.epoch || rec->sequence != r.seq) {
      return std::nullopt;
    }
    return rec;
  };
  while (r.pos - r.from.pos < S * N) {
    auto rec = at(r.pos);
    if (!rec && r.pos % S != 0) {
      // A record that did not fit went to the start of the next segment.
      r.pos = (r.pos / S + 1) * S;
      rec = at(r.pos);
    }
    if (!rec) break;
    if (!(rec->flags & kJournalStart)) {
      r.records.push_back({rec->batch, rec->msg, rec->body,
                           (rec->flags & kJournalOwnFlush) != 0});
    }
    r.pos += JournalRecordBytes(rec->body.size());
    ++r.seq;
  }
}

// Written again where missing or different, in number order, and made
// durable with everything the checkpoint had not covered yet.
std::pair<std::set<Journal::Number>, errs::Error> Journal::RewriteRecords(
    std::vector<Replay>& records) {
  std::stable_sort(records.begin(), records.end(), [](auto& a, auto& b) {
    return a.batch != b.batch ? a.batch < b.batch : a.msg < b.msg;
  });
  std::set<fs::path> dirs;
  std::set<Number> backed;
  for (const auto& r : records) {
    backed.insert({r.batch, r.msg});
    // Its file was flushed before it was renamed into place.
    if (r.ownFlush) continue;
    const fs::path batchDir = FilesDir(portDir_) / BatchDirName(r.batch);
    const fs::path path = batchDir / MsgFileName(r.msg);
    dirs.insert(batchDir);
    auto [have, rerr] = env_->ReadFile(path, r.body.size() + 1);
    if (!rerr && have == r.body) {
      if (auto err = env_->SyncFile(path)) return {{}, err};
      continue;
    }
    if (auto err = env_->CreateDirs(batchDir)) return {{}, err};
    const fs::path tmp = batchDir / TmpFileName(r.msg);
    auto [file, serr] = env_->StageFile(tmp, r.body, std::nullopt);
    errs::Error err = serr ? serr : file->Sync();
    if (!err) err = env_->RenameFile(tmp, path);
    if (err) return {{}, err};
    ++rewritten_;
  }
  replayed_ = static_cast<int64_t>(records.size());
  for (const auto& d : dirs) {
    if (auto err = env_->SyncDir(d)) return {{}, err};
  }
  return {std::move(backed), {}};
}

errs::Error Journal::SettleSpool(const Recovery& r,
                                 const std::set<Number>& backed) {
  if (r.removeFrom) {
    if (auto err = RemoveUnbacked(*r.removeFrom, backed)) return err;
  }
  if (r.lost) {
    if (auto err = SyncWholeSpool()) return err;
  }
  if (!r.records.empty() || r.lost) {
    if (auto err = env_->SyncDir(FilesDir(portDir_))) return err;
  }
  return {};
}

std::pair<Journal::Number, errs::Error> Journal::NextNumber() {
  auto [batch, err] = LastBatchNumber(env_, portDir_);
  if (err)
    return {{}, errs::Error(tags::Tagged(tags::kBatchesNotListed, err.text()))};
  const fs::path batchDir = FilesDir(portDir_) / BatchDirName(batch);
  if (auto [info, serr] = env_->Stat(batchDir); !serr && !info.exists) {
    return {{batch, 1}, {}};
  }
  auto [msg, msgErr] = LastMsgNumber(env_, batchDir);
  if (msgErr) {
    return {{},
            errs::Error(tags::Tagged(tags::kMsgFilesNotListed, msgErr.text()))};
  }
  return {{batch, msg + 1}, {}};
}

errs::Error Journal::OpenForBoot(Position start) {
  auto [next, nextErr] = NextNumber();
  if (nextErr) return nextErr;
  start.next = next;
  segs_.clear();
  for (int i = 0; i < opts_.segments; ++i) {
    auto [file, err] =
        env_->OpenJournalFile(SegmentPath(i), opts_.segmentBytes);
    if (err) return err;
    segs_.push_back(std::move(file));
  }
  if (auto err = WriteCheckpoint(start)) return err;
  if (auto err = env_->SyncDir(portDir_)) return err;
  if (auto err = env_->SyncDir(portDir_.parent_path())) return err;
  // The mark of this boot, after the checkpoint that no longer needs the
  // records it may overwrite, before any message is numbered.
  auto [head, markErr] = WriteMark(start, 0);
  if (markErr) return markErr;
  if (replayed_ > 0) {
    logwriter::Log(tags::kJournalReplayed,
                   platform::Utf8OfPath(portDir_.filename()) + ":", replayed_,
                   "records replayed,", rewritten_, "files written again");
  }
  std::lock_guard lock(mu_);
  ckpt_ = start;
  head_ = head;
  synced_ = head.nextSeq - 1;
  return {};
}

}  // namespace spool
