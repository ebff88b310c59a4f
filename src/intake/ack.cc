// Acknowledgement builder.
#include "intake/ack.h"

#include <vector>

namespace intake {
namespace {

// The header segment alone: with carriage-return segments the first line of
// a message is the whole message.
std::string_view header(std::string_view line) {
  return line.substr(0, line.find_first_of("\r\n"));
}

// The first at most max pieces of s split at sep.
std::vector<std::string_view> split(std::string_view s, char sep, size_t max) {
  std::vector<std::string_view> out;
  while (out.size() < max) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

Ack BuildAck(std::string_view line, std::string_view time,
             std::string_view ackId) {
  std::string_view h = header(line);
  Ack ack;
  ack.headerBytes = h.size();
  if (h.size() < 4) return ack;
  const char s = h[3];
  auto items = split(h, s, kAckFields);
  ack.fields = items.size();
  // Position n-1 holds MSH-n.
  auto field = [&](size_t i) {
    return i < items.size() ? items[i] : std::string_view();
  };
  const char c = field(1).empty() ? '^' : field(1)[0];
  auto type = split(field(8), c, 2);

  std::string& out = ack.text;
  out.reserve(h.size() + 64);
  // "MSH", the separator, the encoding characters and the separator again:
  // built rather than copied as nine characters, so that a header with
  // more or fewer than four encoding characters keeps every later field
  // of the acknowledgement in its place.
  out.append("MSH").append(1, s).append(field(1)).append(1, s);
  for (auto piece : {field(4), field(3), field(2), field(5)}) {
    out.append(piece).append(1, s);
  }
  out.append(time).append(2, s);
  out.append("ACK").append(1, c);
  if (type.size() >= 2) out += type[1];
  out.append(1, s).append(ackId).append(1, s);
  out.append(field(10)).append(1, s).append(field(11)).append(1, '\r');
  out.append("MSA").append(1, s).append("AA").append(1, s);
  out.append(field(9)).append(1, '\r');
  return ack;
}

std::string_view controlId(std::string_view line) {
  std::string_view h = header(line);
  if (h.size() < 4) return {};
  auto items = split(h, h[3], 10);
  return items.size() >= 10 ? items[9] : std::string_view();
}

std::string AckTime(const std::tm& local) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &local);
  return buf;
}

}  // namespace intake
