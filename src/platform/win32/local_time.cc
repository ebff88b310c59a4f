// Local time on Windows: the C library's thread-safe localtime_s, which
// follows the system's time zone (or TZ when it is set).
#include "platform/local_time.h"

#include <time.h>

namespace platform {

std::tm LocalTimeOf(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

long UtcOffsetOf(std::time_t t) {
  // Windows' tm has no offset field: read the local time back as if it were
  // UTC; the difference is the offset.
  std::tm tm = LocalTimeOf(t);
  return static_cast<long>(::_mkgmtime(&tm) - t);
}

}  // namespace platform
