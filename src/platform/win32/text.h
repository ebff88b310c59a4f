// Text at the edge of the Win32 API: the gateway keeps UTF-8 everywhere,
// Windows takes and gives UTF-16 ("wide") strings and numbered error codes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view wide);
// A path as UTF-8, for error texts and logs.
std::string PathText(const std::filesystem::path& path);
// path as the file calls take it: a path too long for the old limit of 260
// characters (248 for a directory) goes in its extended form (\\?\C:\...,
// \\?\UNC\server\share\...), made absolute, normalized and with
// backslashes, since the system reads that form as it is; others as they
// are.
std::wstring SysPath(const std::filesystem::path& path);
// The system's text for a GetLastError() code, without the trailing line
// break; "error <code>" when the system has none.
std::string ErrorText(unsigned long code);

}  // namespace platform::win32
