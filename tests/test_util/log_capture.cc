#include "test_util/log_capture.h"

#include <thread>

#include "runtime/logwriter/log.h"

namespace test_util {

// Shared with the logger, which may still hold it for a line in flight
// when the capture goes.
class LogCapture::Sink : public logwriter::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

namespace {

// The text of a line as written: "YYYY/MM/DD hh:mm:ss " and the line end
// taken off (a logged text that ends in CR keeps none of it).
std::string Text(std::string_view line) {
  constexpr size_t kStamp = 20;
  line.remove_prefix(std::min(kStamp, line.size()));
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  logwriter::SetOutput(sink_);
}

LogCapture::~LogCapture() { logwriter::SetOutput(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  for (const auto& line : sink_->Lines()) out.push_back(Text(line));
  return out;
}

std::vector<std::string> LogCapture::With(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& line : Lines()) {
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

bool LogCapture::Has(std::string_view text) const {
  return !With(text).empty();
}

bool LogCapture::WaitFor(std::string_view text,
                         std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Has(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Has(text);
}

std::vector<std::string> LogCapture::RawLines() const { return sink_->Lines(); }

std::string LogCapture::All() const {
  std::string all;
  for (const auto& line : sink_->Lines()) all += line;
  return all;
}

void LogCapture::Clear() { sink_->Clear(); }

}  // namespace test_util
