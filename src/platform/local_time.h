// Local time, the one operating-system service the support libraries below
// the Env need (error texts carry a time stamp).
#pragma once

#include <ctime>

namespace platform {

// The broken-down local time of t.
std::tm LocalTimeOf(std::time_t t);
// Seconds east of UTC of the local time at t (negative west of it).
long UtcOffsetOf(std::time_t t);

}  // namespace platform
