// Paths to and from UTF-8 text. The gateway keeps text (the command line,
// settings, logs) in UTF-8, while std::filesystem takes and gives a char
// string in the system's narrow encoding, which on Windows is a code page:
// a path with other characters would be garbled there, or throw.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The entry name of dir that a directory listing gave (platform::DirEntry,
// UTF-8) as a path: dir / name would read a char name in the code page.
inline std::filesystem::path EntryPath(const std::filesystem::path& dir,
                                       std::string_view utf8Name) {
  return dir / PathFromUtf8(utf8Name);
}

inline std::string Utf8OfPath(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace platform
