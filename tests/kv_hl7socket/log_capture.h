// Captures the process logger's lines for one test, without their date and
// time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logwriter/log.h"

namespace kv_hl7socket {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    logwriter::SetOutput(sink_);
  }
  ~LogCapture() { logwriter::SetOutput(nullptr); }

  // Each line without "YYYY/MM/DD hh:mm:ss " and its line feed.
  std::vector<std::string> Lines() {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : logwriter::Sink {
    void WriteLine(std::string_view line) override {
      std::string text(line.substr(std::min<size_t>(20, line.size())));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mu);
      lines.push_back(text);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace kv_hl7socket
