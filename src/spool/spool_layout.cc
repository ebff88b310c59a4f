// Spool names: formatting and parsing.
#include "spool/spool_layout.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/utf8_path.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace spool {
namespace {

constexpr std::string_view kPortPrefix = "port";
constexpr std::string_view kBatchPrefix = "batch";
constexpr std::string_view kMsgPrefix = "msg";
// Not a message name, so no scan and no reader counts it.
constexpr std::string_view kTmpPrefix = "tmp_";
constexpr int kNumberWidth = 9;

bool hasPrefixFold(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits (and, when signed, one leading sign) within int64.
std::optional<int64_t> decimal(std::string_view s, bool allowSign) {
  bool negative = false;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!allDigits(s)) return std::nullopt;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  // Parsed with the sign so that the lowest value still fits.
  std::string text = (negative ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

std::string numbered(std::string_view prefix, int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", kNumberWidth,
                static_cast<long long>(n));
  return std::string(prefix) + buf;
}

// The number of name when it is exactly numbered(prefix, n): the prefix as
// written, then at least nine digits with no zero beyond the padding.
std::optional<int64_t> canonicalNumber(std::string_view name,
                                       std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  if (digits.size() < kNumberWidth || !allDigits(digits)) return std::nullopt;
  if (digits.size() > kNumberWidth && digits[0] == '0') return std::nullopt;
  return decimal(digits, false);
}

}  // namespace

std::optional<int> PortOfDirName(std::string_view name) {
  if (!hasPrefixFold(name, kPortPrefix)) return std::nullopt;
  auto v = decimal(name.substr(kPortPrefix.size()), false);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

bool LooksLikePortDir(std::string_view name) {
  return hasPrefixFold(name, kPortPrefix);
}

std::string PortDirName(int port) {
  return std::string(kPortPrefix) + std::to_string(port);
}

std::optional<int64_t> BatchNumber(std::string_view name) {
  return canonicalNumber(name, kBatchPrefix);
}

std::string BatchDirName(int64_t n) { return numbered(kBatchPrefix, n); }

std::optional<int64_t> MsgNumber(std::string_view name) {
  return canonicalNumber(name, kMsgPrefix);
}

std::string MsgFileName(int64_t n) { return numbered(kMsgPrefix, n); }

bool IsTmpName(std::string_view name) { return name.starts_with(kTmpPrefix); }

std::string TmpFileName(int64_t n) {
  return std::string(kTmpPrefix) + MsgFileName(n);
}

bool ReportStray(const std::filesystem::path& path) {
  // Never destroyed: the batch writers and the uploader may scan until the
  // process ends.
  static std::mutex* mu = new std::mutex;
  static auto* reported = new std::set<std::filesystem::path>;
  {
    std::lock_guard lock(*mu);
    if (!reported->insert(path).second) return false;
  }
  logwriter::Log(tags::kForeignSpoolName, "Ignoring",
                 platform::Utf8OfPath(path),
                 "in the spool: not a name the gateway writes");
  return true;
}

}  // namespace spool
