// Errors are values: a text that names its origin with a short tag. The empty
// text means "no error", so a default-constructed Error is success.
#pragma once

#include <string>
#include <string_view>

namespace errs {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  explicit operator bool() const { return !text_.empty(); }
  bool ok() const { return text_.empty(); }
  const std::string& text() const { return text_; }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// "message - token - <local time, RFC 3339>".
Error NewClnErr(std::string_view token, std::string_view message);
// No error for no error; otherwise NewClnErr(token, err.text()).
Error ErrIfErr(std::string_view token, const Error& err);
// No error for no error; otherwise "<err>\n>message - token".
Error TraceIfErr(const Error& err, std::string_view token,
                 std::string_view message);
// True when err is an error whose text contains token.
bool HasToken(const Error& err, std::string_view token);

// The current local time as RFC 3339 with whole seconds ("Z" for UTC).
std::string Rfc3339Now();

// Ends the process: prints text as one line on standard error, exits 1.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace errs
