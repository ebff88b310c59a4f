// Addresses, networks and the allow-list of senders.
#include "intake/networks.h"

#include <algorithm>
#include <charconv>

namespace intake {
namespace {

// A decimal number of at most maxDigits digits (no sign, no leading zero
// unless the number is 0) no greater than max.
std::optional<int> Decimal(std::string_view s, size_t maxDigits, int max) {
  // Checking the length first keeps v within an int: with the 3 digits both callers allow, it
  // never exceeds 999.
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  // "0" is accepted but "01" or "007" is refused.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // The bound is checked only on the whole number, so "256" with max 255 is refused after all
  // three digits were read.
  if (v > max) return std::nullopt;
  return v;
}

std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    // The first three parts end at the next dot; the fourth takes all that remains. So in
    // "1.2.3.4.5" the fourth part is "4.5", which Decimal refuses at the dot.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto v = Decimal(s.substr(0, dot), 3, 255);
    if (!v) return std::nullopt;
    out[i] = static_cast<uint8_t>(*v);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<uint16_t> Hex16(std::string_view s) {
  // At most four hex digits, so the value always fits 16 bits. from_chars must use every
  // character, so "0x1" or "12g" is refused.
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The groups of one side of "::" (or of a whole address), appended to out
// as bytes; a dotted quad may end the last side.
bool ParseGroups(std::string_view s, bool mayEndInQuad,
                 std::vector<uint8_t>& out) {
  // An empty side adds no bytes: for "::1" the side before "::" is empty.
  if (s.empty()) return true;
  for (;;) {
    size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    // A dotted quad is taken only as the last part and only where allowed. Its 4 bytes stand for
    // two groups.
    if (colon == std::string_view::npos && mayEndInQuad &&
        part.find('.') != std::string_view::npos) {
      auto quad = ParseIpv4(part);
      if (!quad) return false;
      out.insert(out.end(), quad->begin(), quad->end());
      return true;
    }
    auto g = Hex16(part);
    if (!g) return false;
    // Each group is stored high byte first.
    out.push_back(static_cast<uint8_t>(*g >> 8));
    out.push_back(static_cast<uint8_t>(*g & 0xff));
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

std::optional<IpAddress> ParseIpv6(std::string_view s) {
  std::vector<uint8_t> head, tail;
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    // Without "::" the groups must fill all 16 bytes, as eight groups or six groups and a quad.
    if (!ParseGroups(s, true, head) || head.size() != 16) return std::nullopt;
  } else {
    std::string_view after = s.substr(gap + 2);
    // A second "::" is refused.
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!ParseGroups(s.substr(0, gap), false, head) ||
        !ParseGroups(after, true, tail) || head.size() + tail.size() > 14) {
      return std::nullopt;
    }
  }
  IpAddress out{};
  std::copy(head.begin(), head.end(), out.begin());
  // The tail is placed at the end. The bytes between head and tail stay zero from out{}, e.g.
  // "fd00::1" gives fd 00, thirteen zeros, then 01.
  std::copy(tail.begin(), tail.end(), out.end() - tail.size());
  return out;
}

bool IsIpv4Text(std::string_view s) {
  // Any text without a colon is taken as IPv4; everything else goes to the IPv6 parser.
  return s.find(':') == std::string_view::npos;
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (!IsIpv4Text(text)) return ParseIpv6(text);
  auto quad = ParseIpv4(text);
  if (!quad) return std::nullopt;
  IpAddress out{};
  // Bytes 0 to 9 stay zero and 10 and 11 are 0xff: the IPv4-mapped form.
  out[10] = out[11] = 0xff;
  std::copy(quad->begin(), quad->end(), out.begin() + 12);
  return out;
}

std::pair<Network, errs::Error> ParseNetwork(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::pair{Network{}, errs::Error("network \"" + std::string(text) +
                                            "\": " + std::string(why))};
  };
  size_t slash = text.find('/');
  std::string_view addrText = text.substr(0, slash);
  auto addr = ParseIpAddress(addrText);
  if (!addr) return bad("not an IPv4 or IPv6 address");
  const bool v4 = IsIpv4Text(addrText);
  int bits = v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    auto b = Decimal(text.substr(slash + 1), 3, bits);
    if (!b) return bad("prefix length must be 0 to " + std::to_string(bits));
    bits = *b;
  }
  Network net{*addr, v4 ? bits + 96 : bits};
  IpAddress masked = *addr;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.prefixBits - 8 * i, 0, 8);
    masked[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  if (masked != *addr) return bad("address bits set beyond the prefix");
  return {net, {}};
}

bool InNetwork(const Network& net, const IpAddress& addr) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.prefixBits - 8 * i, 0, 8);
    auto mask = static_cast<uint8_t>(0xff00 >> keep);
    // Comparing the masked address with base directly relies on base having no bits beyond the
    // prefix, which ParseNetwork ensures.
    if ((addr[i] & mask) != net.base[i]) return false;
  }
  return true;
}

std::pair<SenderList, errs::Error> SenderList::Parse(
    const std::vector<std::string>& entries) {
  SenderList out;
  for (const auto& e : entries) {
    auto [net, err] = ParseNetwork(e);
    // On the first bad entry the list returned is empty, not the part parsed so far.
    if (err) return {SenderList{}, err};
    out.nets_.push_back(net);
  }
  return {out, {}};
}

bool SenderList::Allows(std::string_view peer) const {
  // Only numeric text parses; a bracketed address or one with a zone is refused.
  auto addr = ParseIpAddress(peer);
  if (!addr) return false;
  for (const auto& n : nets_) {
    if (InNetwork(n, *addr)) return true;
  }
  return false;
}

bool SenderList::AllowsMoreThan(const SenderList& before) const {
  for (const Network& n : nets_) {
    const bool covered =
        std::any_of(before.nets_.begin(), before.nets_.end(), [&](auto& b) {
          // n is covered when a single network of before is at least as wide and holds n's base. A
          // network covered only by the union of several, such as two /25s for one /24, counts as
          // not covered.
          return b.prefixBits <= n.prefixBits && InNetwork(b, n.base);
        });
    if (!covered) return true;
  }
  return false;
}

}  // namespace intake
