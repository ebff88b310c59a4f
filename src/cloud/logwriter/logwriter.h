// Rolling daily log files. Writers only copy their text into memory; the
// writer's own thread appends it to the day's file every flush period and
// echoes it on standard output. At most five "<prefix>*.txt" files are kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/errs/errs.h"
#include "cloud/logwriter/log.h"

namespace logwriter {

struct LogWriterOptions {
  std::chrono::milliseconds flush_period{10000};
  // Gives the day of the file a flush appends to, and "now" for pruning;
  // tests replace it to cross midnight.
  std::function<std::chrono::system_clock::time_point()> clock =
      std::chrono::system_clock::now;
};

class LogWriter : public Sink {
 public:
  // Starts the serving thread, which first prunes dir (creating it).
  LogWriter(std::filesystem::path dir, std::string prefix, bool echoFmt,
            std::string appNameAndVersion, LogWriterOptions opts = {});
  // Closes (writing what is pending) and stops the serving thread.
  ~LogWriter() override;

  // Takes a copy of b; returns its length, or 0 and an error once closed.
  std::pair<size_t, errs::Error> Write(std::string_view b);
  // Writes what is pending and ends the writer; later calls get an error.
  errs::Error Close();

  void WriteLine(std::string_view line) override { Write(line); }

 private:
  void serv();
  // Appends chunks to the day's file; the error of any failed step.
  errs::Error writeToFile(const std::vector<std::string>& chunks);
  void pruneDir();

  const std::filesystem::path dir_;
  const std::string prefix_;
  const bool echoFmt_;
  const bool useLineFeed_ = true;
  const std::string appNameAndVersion_;
  const LogWriterOptions opts_;

  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> buf_;   // accepted since the last flush began
  std::vector<std::string> echo_;  // accepted, not yet printed
  bool ended_ = false;             // the serving thread has finished
  std::thread thread_;
};

std::shared_ptr<LogWriter> NewLogWriter(std::filesystem::path dir,
                                        std::string prefix, bool echoFmt,
                                        std::string appNameAndVersion,
                                        LogWriterOptions opts = {});

}  // namespace logwriter
