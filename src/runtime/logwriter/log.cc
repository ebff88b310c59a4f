// The process logger: one mutex so lines never interleave, standard error
// until the service routes it to the rolling log files.
#include "runtime/logwriter/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/local_time.h"

namespace logwriter {

namespace {

std::mutex mu;
std::shared_ptr<Sink> output;  // guarded by mu; null means standard error

// Formatted once a second per thread: the local time takes a process-wide
// lock of the C library, and a busy port logs a line per message.
std::string LocalStamp() {
  thread_local std::time_t shown = -1;
  thread_local std::string stamp;
  std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm tm = platform::LocalTimeOf(now);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    stamp.assign(buf, n);
    shown = now;
  }
  return stamp;
}

}  // namespace

void SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu);
  output = std::move(sink);
}

bool HasOutput() {
  std::lock_guard lock(mu);
  return output != nullptr;
}

void FlushOutput() {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(mu);
    sink = output;
  }
  // Outside the lock: a flush waits for the disk, and loggers must not.
  if (sink) {
    sink->FlushLines();
  } else {
    std::fflush(stderr);
  }
}

void LogText(std::string_view text) {
  std::string line = LocalStamp();
  line += ' ';
  line += text;
  if (line.back() == '\n') line.pop_back();
  // One entry, one line: an error's inner lines (">Getting string - ...")
  // and any stray line break join it with a blank, so grep and less show
  // each entry whole.
  for (size_t at = line.find_first_of("\r\n"); at != std::string::npos;
       at = line.find_first_of("\r\n", at + 1)) {
    line[at] = ' ';
  }
  line += '\n';
  std::lock_guard lock(mu);
  if (output) {
    output->WriteLine(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace logwriter
