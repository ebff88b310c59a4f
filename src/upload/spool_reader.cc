// Spool reader and batch submission.
#include "upload/spool_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "kv6api/document.h"
#include "runtime/logwriter/log.h"
#include "spool/spool_layout.h"
#include "upload/rejects.h"

namespace mllp {
namespace fs = std::filesystem;

namespace {

// The entries of dir in byte order of their names.
std::pair<std::vector<platform::DirEntry>, errs::Error> listDir(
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
      found.emplace_back(*n, dir / e.name);
    } else if (isDir || !spool::IsTmpName(e.name)) {
      spool::ReportStray(dir / e.name);
    }
  }
  std::sort(found.begin(), found.end());
  Paths out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

// Removes path with everything below it, as far as it can. A link is
// removed, never followed.
void removeTree(platform::Env* env, const fs::path& path) {
  if (!env->Remove(path)) return;  // a file, a link or an empty directory
  auto [entries, err] = env->ListDir(path);
  for (const auto& e : entries) removeTree(env, path / e.name);
  env->Remove(path);
}

errs::Error wrap(std::string_view tag, const errs::Error& err) {
  return errs::Error(std::string(tag) + err.text());
}

// The batch directories of dir, a port's files/ or resend/; none when dir
// is missing (a port whose writer has stored nothing yet: the service makes
// "files" at start, but one made by hand later may lack it).
std::pair<Paths, errs::Error> batchesIn(platform::Env* env,
                                        const fs::path& dir) {
  if (auto [info, err] = env->Stat(dir); !err && !info.exists) return {};
  auto [entries, err] = env->ListDir(dir);
  if (err) return {{}, wrap("fjjhi4: ", err)};
  return {numbered(dir, entries, true, spool::BatchNumber), {}};
}

}  // namespace

errs::Error submitFile(platform::Env* env, kv6api::Session& sess,
                       const fs::path& file, bool* refused) {
  errs::Error err = kv6api::SubmitDocument(sess, env, file);
  if (refused) *refused = err.kind() == errs::Kind::kRefused;
  return err;
}

std::pair<Paths, errs::Error> getPortDirs(platform::Env* env,
                                          const fs::path& dataDir) {
  auto [entries, err] = listDir(env, dataDir);
  if (err) return {{}, err};
  Paths out;
  for (const auto& e : entries) {
    if (e.isDir && spool::PortOfDirName(e.name))
      out.push_back(dataDir / e.name);
  }
  return {out, {}};
}

std::pair<Paths, errs::Error> getBatchPaths(platform::Env* env,
                                            const fs::path& batchsPath) {
  return batchesIn(env, spool::FilesDir(batchsPath));
}

std::pair<Paths, errs::Error> getMsgFiles(platform::Env* env,
                                          const fs::path& batchPath,
                                          const SavedFiles& skip) {
  auto [entries, err] = env->ListDir(batchPath);
  if (err) return {{}, wrap("dhhfjg: ", err)};
  Paths out;
  for (fs::path& p : numbered(batchPath, entries, false, spool::MsgNumber)) {
    if (!skip.contains(p)) out.push_back(std::move(p));
  }
  return {out, {}};
}

namespace {

// The message files of the oldest batch of dir that has any. Empty batches
// on the way are removed, but the newest one when keepNewest.
std::pair<Paths, errs::Error> firstBatchIn(platform::Env* env,
                                           const fs::path& dir, bool keepNewest,
                                           const SavedFiles& skip) {
  auto [batches, err] = batchesIn(env, dir);
  if (err) return {{}, wrap("ksdjfk: ", err)};
  for (size_t i = 0; i < batches.size(); ++i) {
    auto [files, listErr] = getMsgFiles(env, batches[i], skip);
    if (listErr) return {{}, wrap("stguf: ", listErr)};
    if (!files.empty()) return {files, {}};
    // The newest batch is the one its writer fills: keep it.
    if (!keepNewest || i + 1 < batches.size()) removeTree(env, batches[i]);
  }
  return {{}, {}};
}

}  // namespace

std::pair<Paths, errs::Error> getFirstNonEmptyMsgBatch(
    platform::Env* env, const fs::path& batchsPath, const SavedFiles& skip) {
  // Messages sent again by the operator are older than the spool's.
  auto [resend, err] = firstBatchIn(env, batchsPath / kResendDir, false, skip);
  if (err || !resend.empty()) return {resend, err};
  return firstBatchIn(env, spool::FilesDir(batchsPath), true, skip);
}

std::pair<bool, errs::Error> hasFiles(platform::Env* env,
                                      const fs::path& dataDir,
                                      const SavedFiles& skip) {
  auto [ports, err] = getPortDirs(env, dataDir);
  if (err) return {false, wrap("jdhfj: ", err)};
  for (const fs::path& port : ports) {
    auto [files, scanErr] = getFirstNonEmptyMsgBatch(env, port, skip);
    if (scanErr) return {false, wrap("jhsgsd: ", scanErr)};
    if (!files.empty()) return {true, {}};
  }
  return {false, {}};
}

std::pair<int, errs::Error> uploadPort(platform::Env* env,
                                       kv6api::Session& sess,
                                       const fs::path& path, SavedFiles& saved,
                                       const std::atomic<bool>* stop,
                                       Rejects* rejects) {
  int numMsg = 0;
  auto [first, err] = getFirstNonEmptyMsgBatch(env, path, saved);
  if (err) return {0, wrap("nbskjk: ", err)};
  if (first.empty()) return {0, {}};
  // Each round takes the oldest batch that still has messages; the rescan
  // also finds what the batch writer added meanwhile.
  while (true) {
    auto [files, rescanErr] = getFirstNonEmptyMsgBatch(env, path, saved);
    if (rescanErr) return {numMsg, wrap("dgshj: ", rescanErr)};
    if (files.empty()) return {numMsg, {}};
    for (const fs::path& file : files) {
      if (stop && *stop) return {numMsg, {}};
      bool refused = false;
      if (auto subErr = submitFile(env, sess, file, &refused)) {
        if (refused && rejects && rejects->Refused(file, subErr)) continue;
        return {numMsg, subErr};
      }
      if (rejects) rejects->Saved(file);
      ++numMsg;
      if (auto rmErr = env->Remove(file)) {
        saved.insert(file);
        logwriter::Log("zwpdlq", "saved on the server but not deleted:", rmErr);
      }
    }
  }
}

void retryDeletes(platform::Env* env, SavedFiles& saved) {
  std::erase_if(saved,
                [env](const fs::path& file) { return !env->Remove(file); });
}

}  // namespace mllp
