// How lines end in text files people read on this system with its own tools:
// "\n" where less and grep read them, "\r\n" on Windows.
#pragma once

#include <string_view>

namespace platform {

#ifdef _WIN32
inline constexpr std::string_view kTextLineEnd = "\r\n";
#else
inline constexpr std::string_view kTextLineEnd = "\n";
#endif

}  // namespace platform
