// The balancer's header parser against the rules its reader depends on.
// The input is the bytes a connection begins with, then two bytes that
// choose where they are cut, as a read would cut them. Whatever the bytes:
// a parse asks for at least one byte and never for one past the longest
// header; a header found is no longer than the bytes, names a sender that
// parses back as an address, and is found the same in fewer bytes; and a
// shorter prefix of a header's bytes only ever asks for more, without
// reaching past the header.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "intake/networks.h"
#include "intake/proxy_header.h"

namespace {

using intake::ProxyParse;

bool Same(const ProxyParse& a, const ProxyParse& b) {
  return a.status == b.status && a.size == b.size &&
         a.header.version == b.header.version &&
         a.header.local == b.header.local &&
         a.header.source == b.header.source &&
         a.header.sourcePort == b.header.sourcePort &&
         a.header.destination == b.header.destination &&
         a.header.destinationPort == b.header.destinationPort;
}

void CheckOne(std::string_view bytes, const ProxyParse& p) {
  switch (p.status) {
    case ProxyParse::kNeedMore:
      fuzz::Check(p.more >= 1, "asks for no byte");
      fuzz::Check(bytes.size() + p.more <= intake::kMaxProxyHeaderBytes,
                  "asks past the longest header");
      break;
    case ProxyParse::kHeader:
      fuzz::Check(p.size > 0 && p.size <= bytes.size(), "size beyond bytes");
      fuzz::Check(p.size <= intake::kMaxProxyHeaderBytes, "header oversized");
      fuzz::Check(p.header.local == p.header.source.empty(),
                  "sender named exactly when not local");
      if (!p.header.local) {
        fuzz::Check(intake::ParseIpAddress(p.header.source).has_value(),
                    "source does not parse");
        fuzz::Check(intake::ParseIpAddress(p.header.destination).has_value(),
                    "destination does not parse");
      }
      break;
    case ProxyParse::kBad:
      fuzz::Check(!p.error.empty(), "refused without a reason");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint16_t cut = in.ConsumeIntegral<uint16_t>();
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  const ProxyParse whole = intake::ParseProxyHeader(bytes);
  CheckOne(bytes, whole);
  const std::string_view prefix =
      std::string_view(bytes).substr(0, bytes.empty() ? 0 : cut % bytes.size());
  const ProxyParse part = intake::ParseProxyHeader(prefix);
  CheckOne(prefix, part);
  if (whole.status == ProxyParse::kHeader) {
    fuzz::Check(Same(intake::ParseProxyHeader(
                         std::string_view(bytes).substr(0, whole.size)),
                     whole),
                "bytes after the header changed it");
    if (prefix.size() < whole.size) {
      fuzz::Check(part.status == ProxyParse::kNeedMore, "prefix not waiting");
      fuzz::Check(prefix.size() + part.more <= whole.size,
                  "prefix asks past the header");
    }
  }
  // Once refused, more bytes do not make a header.
  if (part.status == ProxyParse::kBad) {
    fuzz::Check(whole.status == ProxyParse::kBad, "refusal taken back");
  }
  if (part.status == ProxyParse::kHeader) {
    fuzz::Check(Same(part, whole), "more bytes changed the header");
  }
  return 0;
}
