// The header a TCP load balancer puts before a client's bytes to tell the
// server who the client is: version 1 (one text line,
//   "PROXY TCP4 192.0.2.7 198.51.100.1 40000 5932\r\n")
// or version 2 (a 16-byte binary head with a 12-byte signature, then the
// addresses and optional extensions). A pure function of the bytes
// received so far: the caller reads, asks, and reads on while it needs
// more. Only TCP over IPv4 or IPv6 carries a sender; LOCAL (version 2) and
// UNKNOWN (version 1) mark the balancer's own connections, such as its
// health checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace intake {

// Version 1 allows at most 107 bytes; version 2 headers longer than this
// (extensions a balancer may add: ALPN, the name the client asked for) are
// refused as oversized, so one header never holds more memory than this.
inline constexpr size_t kMaxProxyHeaderBytes = 1024;

struct ProxyHeader {
  int version = 0;     // 1 or 2
  bool local = false;  // LOCAL or UNKNOWN: no sender is named
  // The sender's and the balancer's side of the client's connection, as
  // numeric text ("192.0.2.7", "2001:db8::7"); an IPv4-mapped IPv6 address
  // is shown as IPv4. Empty when local.
  std::string source, destination;
  int sourcePort = 0, destinationPort = 0;
};

struct ProxyParse {
  enum Status {
    kNeedMore,  // a header may still follow; read at most `more` bytes
    kHeader,    // header and size are set
    kBad,       // no valid header: error says why
  };
  Status status = kNeedMore;
  // kNeedMore: how many bytes the caller may read next without taking any
  // byte past the header (the client's own bytes follow it).
  size_t more = 0;
  size_t size = 0;  // kHeader: the header's length in bytes
  ProxyHeader header;
  std::string error;
};

// Parses the header at the start of bytes.
ProxyParse ParseProxyHeader(std::string_view bytes);

}  // namespace intake
