// Local time on POSIX: the thread-safe localtime_r.
#include "platform/local_time.h"

#include <time.h>

namespace platform {

std::tm LocalTimeOf(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

long UtcOffsetOf(std::time_t t) { return LocalTimeOf(t).tm_gmtoff; }

}  // namespace platform
