// The process logger. Every log line of the system goes through Log(): the
// local date and time (YYYY/MM/DD hh:mm:ss), a blank, the operands joined by
// single blanks, and a line feed. It writes to standard error until
// SetOutput() routes it elsewhere (the rolling LogWriter in the service).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/errs/errs.h"

namespace logwriter {

// Where finished lines go. Write gets one whole line, line feed included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
  // Returns once every line written so far is stored.
  virtual void FlushLines() {}
};

// Routes the process logger; nullptr means standard error again.
void SetOutput(std::shared_ptr<Sink> sink);
// False while the process logger writes to standard error.
bool HasOutput();

// Stores every line logged so far (the rolling log writes out what it holds
// in memory); for the moments before the process ends.
void FlushOutput();

// Writes prefix-less text as one line with the date and time in front;
// line breaks inside text become blanks.
void LogText(std::string_view text);

// Operands in their default text form.
inline void AppendOperand(std::string& out, std::string_view s) { out += s; }
inline void AppendOperand(std::string& out, const char* s) { out += s; }
inline void AppendOperand(std::string& out, const std::string& s) { out += s; }
inline void AppendOperand(std::string& out, const errs::Error& e) {
  out += e.text();
}
inline void AppendOperand(std::string& out, bool b) {
  out += b ? "true" : "false";
}
template <typename T>
requires std::is_integral_v<T>
void AppendOperand(std::string& out, T v) {
  if constexpr (sizeof(T) == 1) {
    out += std::to_string(static_cast<int>(v));
  } else {
    out += std::to_string(v);
  }
}
template <typename T>
void AppendOperand(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendOperand(out, list[i]);
  }
  out += ']';
}

template <typename... Args>
std::string JoinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, AppendOperand(out, args)), ...);
  return out;
}

template <typename... Args>
void Log(const Args&... args) {
  LogText(JoinOperands(args...));
}

// The discarded package-wide "debug: " logger; nothing writes to it.
template <typename... Args>
void Debug(const Args&...) {}

// Routine lines (idle connections, timer passes), logged as their tag,
// "debug: " and the operands only when on: the caller passes the "debugLog"
// setting. Off, they cost nothing and reach neither the console nor the
// file.
template <typename... Args>
void DebugIf(bool on, std::string_view tag, const Args&... args) {
  if (on) LogText(std::string(tag) + " debug: " + JoinOperands(args...));
}

}  // namespace logwriter
