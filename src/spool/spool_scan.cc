// Spool listings.
#include "spool/spool_scan.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "spool/journal.h"
#include "spool/spool_layout.h"
#include "support/tags/tags.h"

namespace spool {
namespace fs = std::filesystem;

namespace {

// The entries of dir in byte order of their names.
std::pair<std::vector<platform::DirEntry>, errs::Error> sortedEntries(
    platform::Env* env, const fs::path& dir) {
  auto [entries, err] = env->ListDir(dir);
  if (err) return {{}, err};
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return {std::move(entries), {}};
}

// The entries of dir that are directories (isDir) or files named as number
// reads them, in number order. Any other entry is reported once, except a
// message file still being written under its temporary name.
Paths numbered(const fs::path& dir,
               const std::vector<platform::DirEntry>& entries, bool isDir,
               std::optional<int64_t> (*number)(std::string_view)) {
  std::vector<std::pair<int64_t, fs::path>> found;
  for (const auto& e : entries) {
    std::optional<int64_t> n = number(e.name);
    if (n && e.isDir == isDir) {
      found.emplace_back(*n, platform::EntryPath(dir, e.name));
    } else if (isDir || !IsTmpName(e.name)) {
      ReportStray(platform::EntryPath(dir, e.name));
    }
  }
  std::sort(found.begin(), found.end());
  Paths out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

// True when dir, whose listing failed, is gone: the uploader removed an
// emptied batch meanwhile. A vanished directory holds nothing.
bool vanished(platform::Env* env, const fs::path& dir) {
  auto [info, err] = env->Stat(dir);
  return !err && !info.exists;
}

// The batch directories of dir, a port's files/ or resend/; none when dir
// is missing (a port whose writer has stored nothing yet: the service makes
// "files" at start, but one made by hand later may lack it).
std::pair<Paths, errs::Error> batchesIn(platform::Env* env,
                                        const fs::path& dir) {
  if (auto [info, err] = env->Stat(dir); !err && !info.exists) return {};
  auto [entries, err] = env->ListDir(dir);
  if (err && vanished(env, dir)) return {};
  if (err) return {{}, tags::Wrap(tags::kBatchesNotListed, err)};
  return {numbered(dir, entries, true, BatchNumber), {}};
}

// Whether message file of batchDir is at or after uncovered, the first
// message the port's journal checkpoint does not cover.
bool NotCoveredYet(const fs::path& batchDir, const fs::path& file,
                   std::pair<int64_t, int64_t> uncovered) {
  auto batch = BatchNumber(platform::Utf8OfPath(batchDir.filename()));
  auto msg = MsgNumber(platform::Utf8OfPath(file.filename()));
  return batch && msg && std::pair{*batch, *msg} >= uncovered;
}

// The message files of the oldest batch of dir that has any. Empty batches
// on the way are removed, but the newest one when keepNewest; a batch that
// holds only files left for later is passed over but kept. Files from
// uncovered on (when given) are not listed, nor is any batch after them.
std::pair<Paths, errs::Error> firstBatchIn(
    platform::Env* env, const fs::path& dir, bool keepNewest,
    const PathSet& skip, const PathSet& later,
    std::optional<std::pair<int64_t, int64_t>> uncovered = std::nullopt) {
  auto [batches, err] = batchesIn(env, dir);
  if (err) return {{}, tags::Wrap(tags::kFirstBatchNoBatches, err)};
  for (size_t i = 0; i < batches.size(); ++i) {
    auto [files, listErr] = MsgFiles(env, batches[i], skip);
    if (listErr) return {{}, tags::Wrap(tags::kFirstBatchNoMessages, listErr)};
    if (!files.empty()) {
      Paths now;
      for (fs::path& f : files) {
        if (uncovered && NotCoveredYet(batches[i], f, *uncovered)) {
          // This file and every later one wait for the next checkpoint.
          return {now, {}};
        }
        if (!later.contains(f)) now.push_back(std::move(f));
      }
      if (!now.empty()) return {now, {}};
      continue;
    }
    // The newest batch is the one its writer fills: keep it. Plain removal
    // of an empty directory only: a file moved in since the listing (a
    // resend, a late rename), or anything else left there, keeps the batch.
    if (!keepNewest || i + 1 < batches.size()) env->Remove(batches[i]);
  }
  return {{}, {}};
}

}  // namespace

std::pair<std::vector<PortDirEntry>, errs::Error> ListPortDirs(
    platform::Env* env, const fs::path& dataDir) {
  auto [entries, err] = sortedEntries(env, dataDir);
  if (err) return {{}, err};
  std::vector<PortDirEntry> out;
  for (const auto& e : entries) {
    if (e.isDir && LooksLikePortDir(e.name)) {
      out.push_back({e.name, PortOfDirName(e.name)});
    }
  }
  return {std::move(out), {}};
}

std::pair<Paths, errs::Error> PortDirs(platform::Env* env,
                                       const fs::path& dataDir) {
  auto [entries, err] = ListPortDirs(env, dataDir);
  if (err) return {{}, err};
  Paths out;
  for (const auto& e : entries) {
    if (e.port) out.push_back(platform::EntryPath(dataDir, e.name));
  }
  return {std::move(out), {}};
}

std::pair<int64_t, errs::Error> LastBatchNumber(platform::Env* env,
                                                const fs::path& portDir) {
  fs::path files = FilesDir(portDir);
  if (auto err = env->CreateDirs(files)) return {0, err};
  auto [entries, err] = env->ListDir(files);
  if (err) return {0, err};
  int64_t highest = 1;
  for (const auto& e : entries) {
    std::optional<int64_t> n = BatchNumber(e.name);
    if (n && e.isDir) {
      highest = std::max(highest, *n);
    } else {
      ReportStray(platform::EntryPath(files, e.name));
    }
  }
  return {highest, {}};
}

std::pair<int64_t, errs::Error> LastMsgNumber(platform::Env* env,
                                              const fs::path& batchDir) {
  auto [entries, err] = env->ListDir(batchDir);
  if (err) return {0, err};
  int64_t highest = 0;
  for (const auto& e : entries) {
    std::optional<int64_t> n = MsgNumber(e.name);
    if (n && !e.isDir) {
      highest = std::max(highest, *n);
    } else if (!IsTmpName(e.name)) {
      ReportStray(platform::EntryPath(batchDir, e.name));
    }
  }
  return {highest, {}};
}

void RemoveTmpFiles(platform::Env* env, const fs::path& batchDir) {
  auto [entries, err] = env->ListDir(batchDir);
  for (const auto& e : entries) {
    if (!e.isDir && IsTmpName(e.name)) {
      env->Remove(platform::EntryPath(batchDir, e.name));
    }
  }
}

void KeepTmpFiles(platform::Env* env, const fs::path& portDir,
                  const fs::path& batchDir) {
  auto [entries, err] = env->ListDir(batchDir);
  const fs::path kept = portDir / kLeftoverDir / batchDir.filename();
  for (const auto& e : entries) {
    if (e.isDir || !IsTmpName(e.name)) continue;
    env->CreateDirs(kept);
    fs::path to = platform::EntryPath(kept, e.name);
    for (int n = 1; env->Stat(to).first.exists; ++n) {
      to = platform::EntryPath(kept, e.name + "." + std::to_string(n));
    }
    errs::Error moved =
        env->RenameFile(platform::EntryPath(batchDir, e.name), to);
    logwriter::Log(tags::kLeftoverKept, "Temporary file",
                   platform::Utf8OfPath(platform::EntryPath(batchDir, e.name)),
                   "left by a crash may hold an acknowledged message:",
                   moved ? "could not be moved, stays: " + moved.text()
                         : "kept as " + platform::Utf8OfPath(to));
  }
}

std::pair<Paths, errs::Error> BatchDirsIn(platform::Env* env,
                                          const fs::path& queueDir) {
  return batchesIn(env, queueDir);
}

std::pair<Paths, errs::Error> BatchDirs(platform::Env* env,
                                        const fs::path& portDir) {
  return batchesIn(env, FilesDir(portDir));
}

std::pair<Paths, errs::Error> MsgFiles(platform::Env* env,
                                       const fs::path& batchDir,
                                       const PathSet& skip) {
  auto [entries, err] = env->ListDir(batchDir);
  if (err && vanished(env, batchDir)) return {};
  if (err) return {{}, tags::Wrap(tags::kMsgFilesNotListed, err)};
  Paths out;
  for (fs::path& p : numbered(batchDir, entries, false, MsgNumber)) {
    if (!skip.contains(p)) out.push_back(std::move(p));
  }
  return {out, {}};
}

std::pair<Paths, errs::Error> FirstNonEmptyBatchRemovingEmpty(
    platform::Env* env, const fs::path& portDir, const PathSet& skip,
    const PathSet& later) {
  // Messages sent again by the operator are older than the spool's.
  auto [resend, err] =
      firstBatchIn(env, portDir / kResendDir, false, skip, later);
  if (err || !resend.empty()) return {resend, err};
  // Until a checkpoint of the port's journal covers a message, a crash
  // would write it again from its record: delivered and removed now, it
  // would be delivered twice. Messages sent again were covered long before.
  return firstBatchIn(env, FilesDir(portDir), true, skip, later,
                      FirstUncovered(env, portDir));
}

}  // namespace spool
