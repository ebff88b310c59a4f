// The batch writer: numbering of the spool, and group commits that make
// several waiting messages durable together.
#include "mllp/batcher.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

#include "cloud/logwriter/log.h"
#include "mllp/int_literal.h"
#include "platform/durable_file.h"

namespace mllp {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kBatchSize = 1000;
// Messages are written under this prefix and renamed when durable; the name
// does not begin with "msg", so no scan and no reader ever counts them.
constexpr std::string_view kTmpPrefix = "tmp_";

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

std::string numbered(std::string_view prefix, int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(n));
  return std::string(prefix) + buf;
}

std::string_view stripZeros(std::string_view s) {
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return s;
}

// A decimal integer with an optional sign; 0 when s does not read as one.
int64_t decimalOrZero(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return negative ? -v : v;
}

// Entries of dir, or the listing error.
template <typename F>
errs::Error forEachEntry(const fs::path& dir, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dec;
    f(it->path().filename().string(), it->is_directory(dec));
  }
  if (ec) return errs::Error("open " + dir.string() + ": " + ec.message());
  return {};
}

// Removes temporary files a crash left between write and rename; their
// messages were never acknowledged.
void removeLeftovers(const fs::path& dir) {
  std::vector<fs::path> stale;
  forEachEntry(dir, [&](const std::string& name, bool isDir) {
    if (!isDir && name.starts_with(kTmpPrefix)) stale.push_back(dir / name);
  });
  for (const auto& p : stale) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace

std::pair<int64_t, errs::Error> lastDirNum(const fs::path& batchPath) {
  fs::path files = batchPath / "files";
  if (auto err = ensureDir(files)) return {0, err};
  int64_t highest = 1;
  auto err = forEachEntry(files, [&](const std::string& name, bool isDir) {
    if (!isDir || !startsWithNoCase(name, "batch")) return;
    highest = std::max(highest, decimalOrZero(stripZeros(name.substr(5))));
  });
  if (err) return {0, err};
  return {highest, {}};
}

std::pair<int64_t, errs::Error> lastFileNum(const fs::path& dir) {
  int64_t highest = 0;
  auto err = forEachEntry(dir, [&](const std::string& name, bool isDir) {
    if (isDir || !startsWithNoCase(name, "msg")) return;
    auto v = ParseIntLiteral(stripZeros(std::string_view(name).substr(3)));
    highest = std::max(highest, v.value_or(0));
  });
  if (err) return {0, err};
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
std::string MessageBatcher::Submit(std::string_view msg) {
  SocketMsg m;
  m.Msg = msg;
  std::unique_lock lock(chanMu_);
  msgChan_.push_back(&m);
  m.cv.wait(lock, [&] { return m.done || msgChan_.front() == &m; });
  if (m.done) return std::move(m.Reply);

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
  return std::move(m.Reply);
}

// Numbers the messages of group in order and writes each to a temporary
// file; then flushes them, renames them to their msg names, flushes the
// directory once and answers every message. A group stops at the end of a
// batch, so it never spans two batch directories; returns how many messages
// it answered (at least the first).
size_t MessageBatcher::writeGroup(const std::vector<SocketMsg*>& group) {
  struct Staged {
    SocketMsg* m;
    fs::path tmp;
    fs::path final;
    platform::StagedFile file;
  };
  std::vector<Staged> staged;
  fs::path dir;
  bool newDir = false;

  auto fail = [&](SocketMsg* m, std::string_view tag, const errs::Error& e) {
    logwriter::Log(tag, e);
    m->Reply = std::string(tag) + ": " + e.text();
  };

  size_t taken = 0;
  while (taken < group.size()) {
    SocketMsg* m = group[taken++];
    if (ldn_ == -1) {
      auto [n, err] = lastDirNum(batchPath_);
      if (err) {
        fail(m, "ksajfh", err);
        continue;
      }
      ldn_ = n;
    }
    dir = batchPath_ / "files" / numbered("batch", ldn_);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      // A failure shows up when the file is written.
      ensureDir(dir);
      newDir = true;
    }
    if (lfn_ == -1) {
      auto [n, err] = lastFileNum(dir);
      if (err) {
        fail(m, "jhrin", err);
        continue;
      }
      lfn_ = n;
      std::string line = "Last File Num: " + std::to_string(n) + "\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      removeLeftovers(dir);
    }
    int64_t num = lfn_ + 1;
    std::string name = numbered("msg", num);
    fs::path tmp = dir / (std::string(kTmpPrefix) + name);
    auto [file, err] = platform::StagedFile::Write(tmp, m->Msg);
    if (err) {
      fs::remove(tmp, ec);
      fail(m, "sreygx", err);
    } else {
      staged.push_back({m, tmp, dir / name, std::move(file)});
    }
    // A failed write uses up its number too.
    if (num >= kBatchSize) {
      ++ldn_;
      lfn_ = 0;
      break;
    }
    lfn_ = num;
  }

  std::vector<Staged*> renamed;
  for (auto& s : staged) {
    auto err = s.file.Sync();
    if (!err) err = platform::RenameFile(s.tmp, s.final);
    if (err) {
      std::error_code ec;
      fs::remove(s.tmp, ec);
      fail(s.m, "sreygx", err);
    } else {
      renamed.push_back(&s);
    }
  }
  if (!renamed.empty()) {
    auto err = platform::SyncDir(dir);
    // A new batch directory is itself an entry of files, and files may be
    // new in the port directory.
    if (!err && newDir) err = platform::SyncDir(batchPath_ / "files");
    if (!err && newDir) err = platform::SyncDir(batchPath_);
    for (Staged* s : renamed) {
      if (err) {
        fail(s->m, "sreygx", err);
      } else {
        s->m->Reply = "Okay";
      }
    }
  }
  return taken;
}

}  // namespace mllp
