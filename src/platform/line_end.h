// How lines end in text files people read on this system with its own tools:
// "\n" where less and grep read them, "\r\n" on Windows. Defined beside
// each platform's Env.
#pragma once

#include <string_view>

namespace platform {

extern const std::string_view kTextLineEnd;

}  // namespace platform
