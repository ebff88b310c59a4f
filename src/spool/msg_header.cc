// The loggable header fields of a message.
#include "spool/msg_header.h"

#include <cstdio>
#include <vector>

namespace spool {

void AppendHex(std::string& out, unsigned char c) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02X", c);
  out += hex;
}

std::string LogSafe(std::string_view field) {
  if (field.empty()) return "-";
  std::string out;
  for (unsigned char c : field) {
    if (out.size() >= kMaxLoggedField) {
      out += "...";
      break;
    }
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

MsgHeader ParseMsgHeader(std::string_view msg) {
  const size_t lineEnd = msg.find_first_of("\r\n");
  std::string_view line = msg.substr(0, lineEnd);
  // MSH-1 is the separator itself, so field n is the (n-1)th after "MSH".
  std::vector<std::string_view> fields;
  if (line.size() >= 4 && line.starts_with("MSH")) {
    const char sep = line[3];
    size_t at = 4;
    while (fields.size() < 9) {
      size_t next = line.find(sep, at);
      fields.push_back(
          line.substr(at, next == line.npos ? line.npos : next - at));
      if (next == line.npos) break;
      at = next + 1;
    }
  }
  // fields[0] is MSH-2, fields[k] is MSH-(k+2).
  auto field = [&](size_t n) {
    return LogSafe(n - 2 < fields.size() ? fields[n - 2] : std::string_view());
  };
  return {field(10), field(9), field(3), field(4)};
}

}  // namespace spool
