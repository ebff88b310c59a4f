// LogCapture: the process log of one test. While a LogCapture lives, every
// line the process logger writes is kept in memory instead of going to
// standard error; when it goes, the logger writes to standard error again.
// Lines are kept as written ("YYYY/MM/DD hh:mm:ss ", the text, a line feed);
// most lookups give the text alone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test_util {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line's text, without the date and time in front and the line end.
  std::vector<std::string> Lines() const;
  // The texts containing text.
  std::vector<std::string> With(std::string_view text) const;
  // Whether some line contains text.
  bool Has(std::string_view text) const;
  // Waits up to limit for a line containing text; whether one came.
  bool WaitFor(
      std::string_view text,
      std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) const;

  // Each line as written, date, time and line feed included.
  std::vector<std::string> RawLines() const;
  // Everything written, as written.
  std::string All() const;

  // Forgets the lines kept so far; the capture goes on.
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace test_util
