// Local time on Windows. Where TZ is set (tests, a user's own choice), the
// C library's localtime_s reads it, as on POSIX systems. Otherwise the time
// follows the system's time zone as it is at each call, so that a zone
// changed while the service runs (an administrator's change, a server moved
// to another site) shows in the next log line and the next daily file name:
// the C library reads the system's zone once, at its first use, and keeps
// it until the process ends.
#include "platform/local_time.h"

#include <time.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

std::tm CLibraryTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

// The local time of t in the system's zone as it is now; false when the
// system cannot tell.
bool SystemZoneTime(std::time_t t, std::tm* out) {
  if (t < 0) return false;
  constexpr int64_t kSeconds1601To1970 = 11644473600;
  ULARGE_INTEGER steps;
  steps.QuadPart = (static_cast<uint64_t>(t) + kSeconds1601To1970) * 10000000;
  FILETIME ft{steps.LowPart, steps.HighPart};
  SYSTEMTIME utc, local;
  TIME_ZONE_INFORMATION zone;
  if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID ||
      !::FileTimeToSystemTime(&ft, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  // Read back as if it were UTC: fills in the day of the week and of the
  // year, and the difference to t is the zone's offset then.
  std::tm filled = tm;
  const std::time_t asUtc = ::_mkgmtime(&filled);
  if (asUtc == -1) return false;
  const long offset = static_cast<long>(asUtc - t);
  filled.tm_isdst = offset != -zone.Bias * 60L ? 1 : 0;
  *out = filled;
  return true;
}

}  // namespace

bool LocalTimeFromTzVariable(const char* tz) {
  return tz != nullptr && *tz != '\0';
}

std::tm LocalTimeOf(std::time_t t) {
  if (!LocalTimeFromTzVariable(std::getenv("TZ"))) {
    std::tm tm;
    if (SystemZoneTime(t, &tm)) return tm;
  }
  return CLibraryTime(t);
}

long UtcOffsetOf(std::time_t t) {
  // Windows' tm has no offset field: read the local time back as if it were
  // UTC; the difference is the offset.
  std::tm tm = LocalTimeOf(t);
  return static_cast<long>(::_mkgmtime(&tm) - t);
}

}  // namespace platform
