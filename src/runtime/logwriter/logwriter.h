// Rolling daily log files. Writers only copy their text into memory; the
// writer's flush thread appends it to the day's file every flush period, a
// second by default (and
// at once on Flush and Close), and a console thread of its own echoes it on
// standard output. A stalled console never holds up the file: echoed text
// waits in a bounded queue and is dropped (and counted) when the queue is
// full; file text is never dropped. At most five "<prefix>*.txt" files are
// kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/line_end.h"
#include "runtime/logwriter/log.h"
#include "support/errs/errs.h"

namespace logwriter {

// Writes text to standard output and flushes it.
void PrintToStdout(std::string_view text);

struct LogWriterOptions {
  // Files, directories, local time and the wall clock (the day of the file
  // a flush appends to, and "now" for pruning); the writer does not own it.
  platform::Env* env = platform::Env::Default();
  // A second at most: the file stays close to the console, and a crash
  // loses at most a second of lines.
  std::chrono::milliseconds flushPeriod{1000};
  // Bare line feeds become CR LF in the file and on the console (Windows'
  // own tools expect it); otherwise text is kept as written.
  bool crlf = platform::kTextLineEnd == "\r\n";
  // Where echoed text goes, on the console thread only. It may block (a
  // paused terminal, a pipe nobody reads).
  std::function<void(std::string_view)> console = PrintToStdout;
  // Echoed text waiting for the console, at most; what would pass it is
  // dropped and counted.
  size_t consoleQueueBytes = 1 << 20;
};

class LogWriter : public Sink {
 public:
  // Starts the flush thread, which first prunes dir (creating it), and the
  // console thread.
  LogWriter(std::filesystem::path dir, std::string prefix, bool echoFmt,
            std::string appNameAndVersion, LogWriterOptions opts = {});
  // Closes (writing what is pending) and stops both threads; a console
  // that is still blocked after a short grace is left to its thread.
  ~LogWriter() override;

  // Takes a copy of b; returns its length, or 0 and an error once closed.
  std::pair<size_t, errs::Error> Write(std::string_view b);
  // Appends everything accepted so far to the day's file before returning;
  // the writer stays open. The error of that flush, if any.
  errs::Error Flush();
  // Writes what is pending and ends the writer; later calls get an error.
  errs::Error Close();

  // Echoed chunks dropped so far because the console queue was full.
  uint64_t ConsoleDropped() const { return console_dropped_total_.load(); }

  void WriteLine(std::string_view line) override { Write(line); }
  void FlushLines() override { Flush(); }

 private:
  struct Console;  // the echo queue, shared with its thread

  void serv();
  // b with the file's line ends.
  std::string lineEnds(std::string_view b) const;
  // Appends chunks to the day's file; the error of any failed step.
  errs::Error writeToFile(const std::vector<std::string>& chunks);
  void pruneDir();
  // Queues text for the console, or counts it as dropped.
  void echo(std::string text);

  const std::filesystem::path dir_;
  const std::string prefix_;
  const bool echoFmt_;
  const std::string appNameAndVersion_;
  const LogWriterOptions opts_;

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> console_dropped_total_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> buf_;  // accepted since the last flush began
  uint64_t flush_asked_ = 0;      // Flush calls so far
  uint64_t flush_done_ = 0;       // of those, the ones written out
  errs::Error flush_err_;         // outcome of the last asked-for flush
  bool ended_ = false;            // the flush thread has finished
  std::shared_ptr<Console> console_;
  std::thread console_thread_;
  std::thread thread_;
};

std::shared_ptr<LogWriter> NewLogWriter(std::filesystem::path dir,
                                        std::string prefix, bool echoFmt,
                                        std::string appNameAndVersion,
                                        LogWriterOptions opts = {});

}  // namespace logwriter
