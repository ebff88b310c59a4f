// The balancer's header: version 1 text, version 2 binary.
#include "intake/proxy_header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "intake/networks.h"

namespace intake {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr size_t kV1Max = 107;  // the longest line version 1 allows
constexpr size_t kV1Min = 15;   // "PROXY UNKNOWN\r\n"
// The length 12 is given explicitly because the signature holds a NUL byte, and a string_view
// built from the literal alone would stop there.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The 12-byte signature, then the version/command byte (offset 12), the family byte (13) and a
// big-endian length of what follows (14–15).
constexpr size_t kV2Head = 16;

ProxyParse Bad(std::string why) {
  ProxyParse p;
  p.status = ProxyParse::kBad;
  p.error = std::move(why);
  return p;
}

ProxyParse NeedMore(size_t more) {
  ProxyParse p;
  p.more = more;
  return p;
}

ProxyParse Done(ProxyHeader h, size_t size) {
  ProxyParse p;
  p.status = ProxyParse::kHeader;
  p.header = std::move(h);
  p.size = size;
  return p;
}

// Numeric text of a 16-byte address; IPv4-mapped shown as IPv4, IPv6 with
// its longest run of zero groups (two or more) as "::".
std::string AddressText(const IpAddress& a) {
  char buf[48];
  // The form ::ffff:a.b.c.d is recognised by its first ten zero bytes and then 0xff 0xff, so
  // 0:…:ffff:c000:207 prints as 192.0.2.7.
  const bool mapped = std::all_of(a.begin(), a.begin() + 10,
                                  [](uint8_t b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = a[2 * i] << 8 | a[2 * i + 1];
  int runAt = -1, runLen = 0;
  // This finds the longest run of zero groups that is at least two long; a strictly greater test
  // keeps the first of two equal runs.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > runLen && j - i >= 2) runAt = i, runLen = j - i;
    // Skips past a run just scanned, or moves on by one group.
    i = j > i ? j : i + 1;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // For example, groups 2001,db8,0,0,0,0,0,7 give runAt 2 and runLen 5: "2001:db8", then "::",
    // then i jumps to 6 and the loop's ++i reaches "7", giving "2001:db8::7". All-zero groups give
    // "::".
    if (i == runAt) {
      out += "::";
      i += runLen - 1;
      continue;
    }
    // No colon is added right after "::" or before the first group.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// A decimal port without sign or leading zero.
std::optional<int> PortNumber(std::string_view s) {
  // A single "0" passes. Five digits can still exceed 65535, so the value is checked at the end.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? std::optional<int>(v) : std::nullopt;
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t sp = s.find(' ', at);
    // Each single space splits, so two spaces in a row leave an empty word, which later fails as
    // an address or port. When sp is npos, substr clamps the count to the rest.
    out.push_back(s.substr(at, sp - at));
    if (sp == std::string_view::npos) return out;
    at = sp + 1;
  }
}

// One address of a version 1 line, of the family its protocol names.
std::optional<std::string> V1Address(std::string_view text, bool v6) {
  // TCP6 text must contain a colon and TCP4 text must not, so an IPv4 address under TCP6 is
  // refused.
  if ((text.find(':') != std::string_view::npos) != v6) return std::nullopt;
  auto addr = ParseIpAddress(text);
  if (!addr) return std::nullopt;
  return AddressText(*addr);
}

// The line "PROXY ...\r\n" (size bytes with its end).
ProxyParse ParseV1Line(std::string_view line) {
  if (!line.ends_with("\r\n")) return Bad("PROXY v1 line not ended by CRLF");
  std::vector<std::string_view> w =
      Words(line.substr(kV1Prefix.size(), line.size() - kV1Prefix.size() - 2));
  ProxyHeader h;
  h.version = 1;
  if (w[0] == "UNKNOWN") {
    h.local = true;  // the rest of the line is to be ignored
    return Done(h, line.size());
  }
  if (w[0] != "TCP4" && w[0] != "TCP6") {
    return Bad("PROXY v1 protocol not supported");
  }
  // Protocol, source, destination, source port, destination port.
  if (w.size() != 5) return Bad("PROXY v1 line malformed");
  const bool v6 = w[0] == "TCP6";
  auto src = V1Address(w[1], v6), dst = V1Address(w[2], v6);
  auto sport = PortNumber(w[3]), dport = PortNumber(w[4]);
  if (!src || !dst) return Bad("PROXY v1 address malformed");
  if (!sport || !dport) return Bad("PROXY v1 port malformed");
  h.source = *src;
  h.destination = *dst;
  h.sourcePort = *sport;
  h.destinationPort = *dport;
  return Done(h, line.size());
}

ProxyParse ParseV1(std::string_view b) {
  size_t nl = b.substr(0, kV1Max).find('\n');
  if (nl == std::string_view::npos) {
    // A line with no newline in its first 107 bytes can never be valid.
    if (b.size() >= kV1Max) return Bad("PROXY v1 line oversized");
    // Below 15 bytes it asks for enough to reach 15 (10 bytes → 5); after that it reads one byte
    // at a time, so no byte past the newline is taken.
    return NeedMore(b.size() < kV1Min ? kV1Min - b.size() : 1);
  }
  return ParseV1Line(b.substr(0, nl + 1));
}

uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 |
                               static_cast<uint8_t>(b[at + 1]));
}

IpAddress V2Address(std::string_view b, size_t at, bool v6) {
  IpAddress a{};
  if (v6) {
    std::copy_n(b.data() + at, 16, a.begin());
  } else {
    // IPv4 is stored IPv4-mapped, so AddressText prints it in dotted form.
    a[10] = a[11] = 0xff;
    std::copy_n(b.data() + at, 4, a.begin() + 12);
  }
  return a;
}

ProxyParse ParseV2(std::string_view b) {
  if (b.size() < kV2Head) return NeedMore(kV2Head - b.size());
  const uint8_t verCmd = static_cast<uint8_t>(b[12]);
  const uint8_t family = static_cast<uint8_t>(b[13]);
  // At most 16 + 65535.
  const size_t total = kV2Head + Be16(b, 14);
  if (verCmd >> 4 != 2) return Bad("PROXY v2 version not supported");
  const int command = verCmd & 0x0f;
  if (command > 1) return Bad("PROXY v2 command not supported");
  // This is refused before any wait for the body, so such a header never fills the caller's
  // buffer.
  if (total > kMaxProxyHeaderBytes) return Bad("PROXY v2 header oversized");
  // It asks for exactly the rest, never a client byte.
  if (b.size() < total) return NeedMore(total - b.size());
  ProxyHeader h;
  h.version = 2;
  if (command == 0) {  // LOCAL: whatever follows is not about a sender
    h.local = true;
    return Done(h, total);
  }
  if (family != 0x11 && family != 0x21) {
    return Bad("PROXY v2 address family not supported");
  }
  const bool v6 = family == 0x21;
  const size_t addrBytes = v6 ? 16 : 4;
  // Two addresses and two ports: 12 bytes for IPv4, 36 for IPv6. Any extra bytes count in size but
  // are not read.
  if (total - kV2Head < 2 * addrBytes + 4) {
    return Bad("PROXY v2 addresses truncated");
  }
  h.source = AddressText(V2Address(b, kV2Head, v6));
  h.destination = AddressText(V2Address(b, kV2Head + addrBytes, v6));
  h.sourcePort = Be16(b, kV2Head + 2 * addrBytes);
  h.destinationPort = Be16(b, kV2Head + 2 * addrBytes + 2);
  return Done(h, total);
}

}  // namespace

ProxyParse ParseProxyHeader(std::string_view b) {
  // 15 bytes cannot run past either kind of header, since a version 2 head alone is 16.
  if (b.empty()) return NeedMore(kV1Min);
  // Which version, from as many bytes as have come.
  const size_t n1 = std::min(b.size(), kV1Prefix.size());
  if (b.substr(0, n1) == kV1Prefix.substr(0, n1)) {
    // A partial prefix such as "PRO" asks for 12 more bytes, up to kV1Min.
    return n1 < kV1Prefix.size() ? NeedMore(kV1Min - b.size()) : ParseV1(b);
  }
  const size_t n2 = std::min(b.size(), kV2Signature.size());
  // A partial signature goes to ParseV2, which asks for the rest of the 16-byte head.
  if (b.substr(0, n2) == kV2Signature.substr(0, n2)) return ParseV2(b);
  return Bad("no PROXY header");
}

}  // namespace intake
