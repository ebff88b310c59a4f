// Acknowledgement builder.
#include "intake/ack.h"

#include <ctime>
#include <vector>

#include "platform/local_time.h"
#include "runtime/key/key.h"
#include "runtime/logwriter/log.h"

namespace mllp {
namespace {

constexpr size_t kFields = 12;  // MSH-1 to MSH-12: all an acknowledgement uses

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

std::string respMsg(std::string_view line) {
  std::string_view h = header(line);
  // The log gets the header's size and field count only: its fields are
  // message content.
  if (h.size() < 4) {
    logwriter::Log("wipasp", "Invalid MSH:", h.size(),
                   "bytes (no field separator)");
    return "";
  }
  const char s = h[3];
  auto items = split(h, s, kFields);
  if (items.size() < kFields) {
    logwriter::Log("wipasp", "Invalid MSH:", h.size(), "bytes,", items.size(),
                   "fields (the acknowledgement leaves the missing ones "
                   "empty)");
  }
  // Position n-1 holds MSH-n.
  auto field = [&](size_t i) {
    return i < items.size() ? items[i] : std::string_view();
  };
  const char c = field(1).empty() ? '^' : field(1)[0];
  auto type = split(field(8), c, 2);

  std::string out;
  out.reserve(h.size() + 64);
  // "MSH", the separator, the encoding characters and the separator again:
  // built rather than copied as nine characters, so that a header with
  // more or fewer than four encoding characters keeps every later field
  // of the acknowledgement in its place.
  out.append("MSH").append(1, s).append(field(1)).append(1, s);
  for (auto piece : {field(4), field(3), field(2), field(5)}) {
    out.append(piece).append(1, s);
  }
  out.append(msgNow()).append(2, s);
  out.append("ACK").append(1, c);
  if (type.size() >= 2) out += type[1];
  out.append(1, s).append(key::New(8)).append(1, s);
  out.append(field(10)).append(1, s).append(field(11)).append(1, '\r');
  out.append("MSA").append(1, s).append("AA").append(1, s);
  out.append(field(9)).append(1, '\r');
  return out;
}

std::string_view controlId(std::string_view line) {
  std::string_view h = header(line);
  if (h.size() < 4) return {};
  auto items = split(h, h[3], 10);
  return items.size() >= 10 ? items[9] : std::string_view();
}

std::string msgNow() {
  std::time_t t = std::time(nullptr);
  std::tm local = platform::LocalTimeOf(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &local);
  return buf;
}

}  // namespace mllp
