// Errors are values: a text that names its origin with a short tag, and a
// kind for the few outcomes callers act on. The empty text means "no error",
// so a default-constructed Error is success. Callers decide by kind(); the
// text is for people and logs, and is never searched for tags.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace errs {

enum class Kind {
  kOk,              // no error
  kOther,           // a failure no caller needs to tell apart from the rest
  kEof,             // the peer closed its side of a stream in an orderly way
  kTimeout,         // a deadline passed before the operation could finish
  kBadCredentials,  // the server refused the user name or password
  // A request failed in transport after it was sent: the server may or may
  // not have acted on it.
  kOutcomeUnknown,
  // The server has just set up the account's second factor; the sign-in is
  // not complete, and its new key travels next to this error.
  kSecondFactorEnrolled,
  // The server read the request and answered that it will not have it: a
  // verdict on what was sent, not a failure of the server or the way there.
  kRefused,
  // The process was not started by the service manager, so it cannot run
  // as the service.
  kNotAService,
  // The system refused the operation to this user (not elevated, say).
  kAccessDenied,
  // Another process holds what was asked for (a lock).
  kBusy,
  // Another program holds a file for the moment (a virus scanner, a backup
  // agent, a removal not yet finished): the same call may succeed later.
  kInUse,
};

class Error {
 public:
  Error() = default;
  // An error of kind kOther.
  explicit Error(std::string text) : Error(Kind::kOther, std::move(text)) {}
  // An empty text is no error, whatever the kind.
  Error(Kind kind, std::string text)
      : kind_(text.empty() ? Kind::kOk : kind), text_(std::move(text)) {}

  explicit operator bool() const { return !text_.empty(); }
  bool ok() const { return text_.empty(); }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  bool operator==(const Error&) const = default;

 private:
  Kind kind_ = Kind::kOk;
  std::string text_;
};

// "message - token - <local time, RFC 3339>".
Error NewClnErr(std::string_view token, std::string_view message);
// No error for no error; otherwise NewClnErr(token, err.text()), of err's
// kind.
Error ErrIfErr(std::string_view token, const Error& err);
// No error for no error; otherwise "<err>\n>message - token", of err's kind.
Error TraceIfErr(const Error& err, std::string_view token,
                 std::string_view message);
// True when err is an error whose text contains token. For tests that check
// where an error arose; code decides by kind().
bool HasToken(const Error& err, std::string_view token);

// The current local time as RFC 3339 with whole seconds ("Z" for UTC).
std::string Rfc3339Now();

// What the program does with a fatal error before the process ends: the
// program installs one at start that stores the text in its log file and
// the system's event log, which this layer knows nothing of.
using FatalHandler = std::function<void(std::string_view text)>;
// Replaces the handler; an empty one means standard error alone.
void SetFatalHandler(FatalHandler handler);

// Ends the process with exit status 1: hands text to the fatal handler, or
// prints it as one line on standard error when none is installed (or when
// the handler itself ends in Fatal). Of fatal errors on several threads at
// once, the first is reported; the others wait for the process to end.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace errs
