// The rolling log writer. The flush thread owns the disk and the console
// thread owns standard output: callers only append to buffers under a mutex,
// so neither a slow disk nor a stalled console delays a logger, and the
// console cannot hold up the file. At most one flush runs at a time.
#include "runtime/logwriter/logwriter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>

#include "platform/utf8_path.h"

namespace logwriter {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeepFiles = 5;
// How long a closing writer waits for a blocked console before leaving the
// rest of the echo to the console thread.
constexpr auto kConsoleGrace = std::chrono::seconds(1);
// How long the console thread lets lines gather after printing a batch.
constexpr auto kConsoleBatch = std::chrono::milliseconds(10);

// With crlf, bare line feeds become CR LF; a chunk holding any CR is left as
// it is.
std::string LineEnds(std::string_view b, bool crlf) {
  if (!crlf || b.find('\n') == std::string_view::npos ||
      b.find('\r') != std::string_view::npos) {
    return std::string(b);
  }
  std::string out;
  out.reserve(b.size() + 16);
  for (char c : b) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Whether name matches the shell pattern "<prefix>*.txt". The prefix is the
// program's own and holds no pattern characters, so a prefix and a suffix
// test is the whole match.
bool MatchesLogPattern(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".txt";
  return name.size() >= prefix.size() + kSuffix.size() &&
         name.starts_with(prefix) && name.ends_with(kSuffix);
}

}  // namespace

void PrintToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The echo queue and its thread's loop. Shared with the thread, so a thread
// still blocked in print when the writer is destroyed keeps it alive.
struct LogWriter::Console {
  Console(std::function<void(std::string_view)> p, size_t c, bool cr)
      : print(std::move(p)), cap(c), crlf(cr) {}

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return !q.empty() || dropped || closing; });
      if (q.empty() && !dropped) {
        done = true;
        cv.notify_all();
        return;
      }
      std::deque<std::string> lines = std::move(q);
      q.clear();
      bytes = 0;
      uint64_t lost = std::exchange(dropped, 0);
      lock.unlock();
      for (const std::string& l : lines) print(l);
      if (lost) {
        print(LineEnds(std::to_string(lost) +
                           " log lines were not shown here while the console "
                           "was blocked; the log file has them\n",
                       crlf));
      }
      // Lines logged meanwhile gather for the next batch: a thread that
      // logs then finds none waiting to be woken, and a busy port's line
      // per message costs no wake-up of this thread each.
      std::this_thread::sleep_for(kConsoleBatch);
      lock.lock();
    }
  }

  const std::function<void(std::string_view)> print;
  const size_t cap;
  const bool crlf;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;  // waiting to be printed, at most cap bytes
  size_t bytes = 0;
  uint64_t dropped = 0;  // since the last note on the console
  bool closing = false;  // print what is queued, then end
  bool done = false;     // the thread has ended
};

LogWriter::LogWriter(fs::path dir, std::string prefix, bool echoFmt,
                     std::string appNameAndVersion, LogWriterOptions opts)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      echoFmt_(echoFmt),
      appNameAndVersion_(std::move(appNameAndVersion)),
      opts_(std::move(opts)),
      console_(std::make_shared<Console>(opts_.console, opts_.consoleQueueBytes,
                                         opts_.crlf)),
      console_thread_([c = console_] { c->Run(); }),
      thread_([this] { serv(); }) {}

LogWriter::~LogWriter() {
  Close();
  thread_.join();
  std::unique_lock lock(console_->mu);
  console_->closing = true;
  console_->cv.notify_all();
  if (console_->cv.wait_for(lock, kConsoleGrace,
                            [this] { return console_->done; })) {
    lock.unlock();
    console_thread_.join();
  } else {
    console_thread_.detach();
  }
}

std::shared_ptr<LogWriter> NewLogWriter(fs::path dir, std::string prefix,
                                        bool echoFmt,
                                        std::string appNameAndVersion,
                                        LogWriterOptions opts) {
  return std::make_shared<LogWriter>(std::move(dir), std::move(prefix), echoFmt,
                                     std::move(appNameAndVersion),
                                     std::move(opts));
}

std::string LogWriter::lineEnds(std::string_view b) const {
  return LineEnds(b, opts_.crlf);
}

std::pair<size_t, errs::Error> LogWriter::Write(std::string_view b) {
  if (closed_) return {0, errs::Error("Log writer is closed")};
  if (b.empty()) return {0, errs::Error()};
  std::string chunk = lineEnds(b);
  std::lock_guard lock(mu_);
  // Closed between the check above and now.
  if (ended_) return {0, errs::Error("Log writer is closed")};
  if (closed_) return {0, errs::Error("Log File is closed.")};
  if (echoFmt_) echo(chunk);
  buf_.push_back(std::move(chunk));
  return {b.size(), errs::Error()};
}

void LogWriter::echo(std::string text) {
  std::lock_guard lock(console_->mu);
  if (console_->bytes + text.size() > console_->cap) {
    ++console_->dropped;
    ++console_dropped_total_;
    return;
  }
  console_->bytes += text.size();
  const bool wasEmpty = console_->q.empty();
  console_->q.push_back(std::move(text));
  // A queue that held lines already was announced with its first.
  if (wasEmpty) console_->cv.notify_one();
}

errs::Error LogWriter::Flush() {
  std::unique_lock lock(mu_);
  if (ended_) return errs::Error("Log writer is closed");
  const uint64_t mine = ++flush_asked_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return flush_done_ >= mine || ended_; });
  // A close that overtook this flush wrote everything out itself.
  return flush_done_ >= mine ? flush_err_ : errs::Error();
}

errs::Error LogWriter::Close() {
  if (closed_) return errs::Error("Log writer is closed");
  std::unique_lock lock(mu_);
  if (closed_) return errs::Error("Log writer is closed");
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return ended_; });
  return errs::Error();
}

// Lines that arrive while a flush is under way stay in buf_ for the next one;
// a close or an asked-for flush goes on until buf_ holds nothing older than
// the request.
void LogWriter::serv() {
  pruneDir();
  std::unique_lock lock(mu_);
  auto next_tick = std::chrono::steady_clock::now() + opts_.flushPeriod;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool tick = now >= next_tick;
    if (tick) next_tick = now + opts_.flushPeriod;
    const uint64_t asked = flush_asked_;
    if (tick || closed_ || asked > flush_done_) {
      std::vector<std::string> chunks = std::move(buf_);
      buf_.clear();
      errs::Error err;
      if (!chunks.empty()) {
        lock.unlock();
        // A failed flush loses its text; the next one tries the file again.
        err = writeToFile(chunks);
        if (err) {
          echo(lineEnds("Unable to write to log file: " + err.text() + "\n"));
        }
        lock.lock();
      }
      if (asked > flush_done_) {
        flush_done_ = asked;
        flush_err_ = err;
        cv_.notify_all();
      }
    }
    if (closed_) {
      if (!buf_.empty()) continue;
      ended_ = true;
      cv_.notify_all();
      return;
    }
    if (flush_asked_ > flush_done_) continue;
    cv_.wait_until(lock, next_tick);
  }
}

errs::Error LogWriter::writeToFile(const std::vector<std::string>& chunks) {
  // The day of the flush, not of the logging, names the file.
  platform::Env* env = opts_.env;
  std::time_t now = std::chrono::system_clock::to_time_t(env->Now());
  fs::path name =
      dir_ / (prefix_ + "_" + platform::FormatLocalTime(env, now, "%Y_%m_%d") +
              "_log.txt");

  // Readable by the owner's group for support, by nobody else; a log is
  // data, never a program.
  constexpr unsigned kMode = 0640;
  std::string text;
  auto [info, err] = env->Stat(name);
  if (err) return err;
  if (!info.exists) {
    // Created empty first, so pruning counts it among the files it keeps.
    if (errs::Error e = env->AppendFile(name, "", kMode)) return e;
    pruneDir();
    if (!appNameAndVersion_.empty()) {
      text = lineEnds(appNameAndVersion_ + " Log\n");
    }
  }
  for (const std::string& c : chunks) text += c;
  return env->AppendFile(name, text, kMode);
}

// Removes the oldest files matching "<prefix>*.txt" until five remain. A file
// modified at or after "now" (a clock set back, say) is never removed.
void LogWriter::pruneDir() {
  platform::Env* env = opts_.env;
  // One level only: a missing parent is a mistake the first write reports.
  fs::path parent = dir_.parent_path();
  if (parent.empty() || env->Stat(parent).first.isDir) env->CreateDirs(dir_);
  for (;;) {
    auto now = env->Now();
    auto [entries, err] = env->ListDir(dir_);
    if (err) return;
    std::vector<std::string> names;
    for (const platform::DirEntry& e : entries) {
      if (MatchesLogPattern(e.name, prefix_)) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());

    const std::string* oldest = nullptr;
    std::chrono::system_clock::time_point oldest_time;
    for (const std::string& n : names) {
      auto [info, serr] = env->Stat(platform::EntryPath(dir_, n));
      if (serr || !info.exists) continue;
      if (info.modified < now && (!oldest || info.modified < oldest_time)) {
        oldest = &n;
        oldest_time = info.modified;
      }
    }
    if (names.size() <= kKeepFiles || !oldest) return;
    if (env->Remove(platform::EntryPath(dir_, *oldest))) return;
    if (names.size() == kKeepFiles + 1) return;
  }
}

}  // namespace logwriter
