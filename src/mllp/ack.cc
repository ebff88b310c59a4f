// Acknowledgement builder.
#include "mllp/ack.h"

#include <ctime>
#include <stdexcept>
#include <vector>

#include "cloud/key/key.h"
#include "cloud/logwriter/log.h"

namespace mllp {
namespace {

// The first at most max pieces of s split at sep; the header of a large
// message with carriage-return segments is the whole message, and only its
// first fields matter.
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

// Throws std::invalid_argument naming what is missing; respMsg catches it.
std::string build(std::string_view line) {
  if (line.size() < 9) {
    throw std::invalid_argument("(shorter than 9 characters)");
  }
  char s = line[3];
  char c = line[4];
  auto items = split(line, s, 12);
  if (items.size() < 12) {
    throw std::invalid_argument("(" + std::to_string(items.size()) +
                                " fields, MSH-12 missing)");
  }
  auto ack = split(items[8], c, 2);
  std::string ackStr = "ACK";
  ackStr += c;
  if (ack.size() >= 2) ackStr += ack[1];

  std::string out;
  out.reserve(line.size() + 64);
  out += line.substr(0, 9);
  for (auto piece : {items[4], items[3], items[2], items[5]}) {
    out += piece;
    out += s;
  }
  out += msgNow();
  out += s;
  out += s;
  out += ackStr;
  out += s;
  out += key::New(8);
  out += s;
  out += items[10];
  out += s;
  out += items[11];
  out += '\n';
  out += "MSA";
  out += s;
  out += "AA";
  out += s;
  out += items[9];
  out += '\n';
  return out;
}

}  // namespace

std::string respMsg(std::string_view line) {
  try {
    return build(line);
  } catch (const std::exception& e) {
    logwriter::Log("wipasp", "Invalid MSH:", line, e.what());
    return "";
  }
}

std::string msgNow() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &local);
  return buf;
}

}  // namespace mllp
