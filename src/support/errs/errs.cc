// Traceable error texts: a tag and a time where the error arose, one trace
// line per layer that passes it on.
#include "support/errs/errs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace errs {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t secondsOf(const std::tm& tm) {
  return daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  {
    // The standard library's converters share one static result; errors
    // arise on many threads at once.
    static std::mutex mu;
    std::lock_guard lock(mu);
    local = *std::localtime(&now);
    utc = *std::gmtime(&now);
  }
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  int64_t off = secondsOf(local) - secondsOf(utc);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign,
                static_cast<long long>(off / 3600),
                static_cast<long long>((off % 3600) / 60));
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

namespace {

std::mutex fatal_mu;
FatalHandler fatal_handler;  // guarded by fatal_mu

}  // namespace

void SetFatalHandler(FatalHandler handler) {
  std::lock_guard lock(fatal_mu);
  fatal_handler = std::move(handler);
}

void Fatal(std::string_view text) {
  static std::atomic<bool> ending{false};
  // Set on the thread reporting a fatal error, so that a failure inside the
  // handler ends the process instead of waiting for itself.
  thread_local bool reporting = false;
  FatalHandler handler;
  {
    std::lock_guard lock(fatal_mu);
    handler = fatal_handler;
  }
  if (handler && !reporting) {
    if (ending.exchange(true)) {
      // Another thread is reporting its fatal error and ends the process.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    reporting = true;
    handler(text);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  std::fflush(nullptr);
  // Other threads may still run; skip static destructors they might be using.
  std::_Exit(1);
}

}  // namespace errs
