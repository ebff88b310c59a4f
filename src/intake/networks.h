// Addresses and networks of senders, in the text an operator writes in the
// settings ("10.1.0.0/16", "fd00::/8", "192.168.1.7"), and the allow-list
// made of them. Pure functions of text: no name lookups, no system calls.
// IPv4 addresses are kept as IPv4-mapped IPv6 addresses (::ffff:a.b.c.d), so
// an IPv4 sender reaching a dual-stack socket matches an IPv4 network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errs/errs.h"

namespace intake {

using IpAddress = std::array<uint8_t, 16>;

// A network: the first prefixBits bits of base (bits beyond them are zero).
struct Network {
  IpAddress base{};
  int prefixBits = 128;
  bool operator==(const Network&) const = default;
};

// An IPv4 dotted quad or an IPv6 address (with "::", optionally ending in a
// dotted quad); no zone, no brackets. Empty when text is none of these.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
// "address/bits", or a bare address (a network of that address alone). The
// bits count those of the address as written (0..32 for IPv4, 0..128 for
// IPv6). Host bits set beyond the prefix are an error: "10.1.2.3/8" is
// more likely a typo than a wish.
std::pair<Network, errs::Error> ParseNetwork(std::string_view text);
// Whether addr lies in net.
bool InNetwork(const Network& net, const IpAddress& addr);

// The senders a port accepts: those of its networks, so nobody when the
// list is empty (a missing list, which lets everyone in, is the caller's).
class SenderList {
 public:
  // Every entry must parse; the error names the first that does not.
  static std::pair<SenderList, errs::Error> Parse(
      const std::vector<std::string>& entries);
  // Whether the peer address (numeric text) may send; an address that does
  // not parse is refused.
  bool Allows(std::string_view peer) const;
  // Whether some address this list allows is one before refuses.
  bool AllowsMoreThan(const SenderList& before) const;
  bool empty() const { return nets_.empty(); }

 private:
  std::vector<Network> nets_;
};

}  // namespace intake
