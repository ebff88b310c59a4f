// Traceable error texts: a tag and a time where the error arose, one trace
// line per layer that passes it on.
#include "cloud/errs/errs.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/local_time.h"

namespace errs {

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm = platform::LocalTimeOf(now);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = platform::UtcOffsetOf(now);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600,
                (off % 3600) / 60);
  return out + buf;
}

Error NewClnErr(std::string_view token, std::string_view message) {
  std::string text;
  text.append(message).append(" - ").append(token).append(" - ");
  text += Rfc3339Now();
  return Error(std::move(text));
}

Error ErrIfErr(std::string_view token, const Error& err) {
  if (!err) return Error();
  return Error(err.kind(), NewClnErr(token, err.text()).text());
}

Error TraceIfErr(const Error& err, std::string_view token,
                 std::string_view message) {
  if (!err) return Error();
  std::string text = err.text();
  text.append("\n>").append(message).append(" - ").append(token);
  return Error(err.kind(), std::move(text));
}

bool HasToken(const Error& err, std::string_view token) {
  return err && err.text().find(token) != std::string::npos;
}

void Fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(nullptr);
  // Other threads may still run; skip static destructors they might be using.
  std::_Exit(1);
}

}  // namespace errs
