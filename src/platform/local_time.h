// Local time, the one operating-system service the support libraries below
// the Env need (error texts carry a time stamp).
#pragma once

#include <ctime>

namespace platform {

// The broken-down local time of t.
std::tm LocalTimeOf(std::time_t t);
// Seconds east of UTC of the local time at t (negative west of it).
long UtcOffsetOf(std::time_t t);

#ifdef _WIN32
// Whether the local time comes from the TZ variable (its value tz, null
// when unset) through the C library; otherwise from the system's zone as it
// is at each call.
bool LocalTimeFromTzVariable(const char* tz);
#endif

}  // namespace platform
