// UTF-8/UTF-16 conversion through MultiByteToWideChar and
// WideCharToMultiByte, error texts through FormatMessageW.
#include "platform/win32/text.h"

#include <windows.h>

namespace platform::win32 {

// Converts text between UTF-8 and UTF-16, readies long paths for the system's wide-character file
// calls, and turns system error codes into text. Widen and Narrow each call the converter twice:
// first with no buffer to learn the length, then again to fill a string of that length.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
  // With an explicit input length the count n has no terminating null, so the string holds just
  // the text.
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                        out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring SysPath(const std::filesystem::path& path) {
  // The limit of a directory's path: a file's name must still fit after it.
  constexpr size_t kLimit = 248;
  const std::wstring& raw = path.native();
  if (raw.size() < kLimit || raw.starts_with(L"\\\\?\\")) return raw;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return raw;
  std::wstring text = full.lexically_normal().make_preferred().native();
  // A network path \\server\share becomes \\?\UNC\server\share.
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

std::string PathText(const std::filesystem::path& path) {
  return Narrow(path.native());
}

std::string ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // When FormatMessageW fails, n is 0 and buf stays null, giving empty text.
  std::wstring text(buf != nullptr ? buf : L"", n);
  ::LocalFree(buf);
  // Trimming the trailing line break lets callers match this text with ends_with, as
  // IsAddressInUse does.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  // An unknown code such as 12345 gives "error 12345".
  if (text.empty()) return "error " + std::to_string(code);
  return Narrow(text);
}

}  // namespace platform::win32
