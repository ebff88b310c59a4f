// The balancers of a port, and the header read off a connection.
#include "intake/proxy_intake.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace intake {

std::pair<std::optional<SenderList>, errs::Error> BalancersOf(
    const settings::Config& config, int64_t port) {
  auto all = config.map->find(kProxyProtocolKey);
  // The key absent or null means no list and no error: no port takes a header.
  if (all == config.map->end() || all->second.Is<ezjson::Null>()) return {};
  // Ports are keyed by their decimal text.
  const std::string key = std::to_string(port);
  auto bad = [&](const std::string& why) {
    return std::pair{std::optional<SenderList>{},
                     errs::Error(std::string(kProxyProtocolKey) + " " + why)};
  };
  const ezjson::Map* ports = all->second.If<ezjson::Map>();
  if (!ports) return bad("must be an object of ports");
  auto entry = (*ports)->find(key);
  // A port not listed takes no header.
  if (entry == (*ports)->end()) return {};
  const ezjson::Array* arr = entry->second.If<ezjson::Array>();
  if (!arr) return bad(key + ": must be a list of networks");
  std::vector<std::string> nets;
  for (const ezjson::Value& v : **arr) {
    const std::string* s = v.If<std::string>();
    // A single non-string entry refuses the whole setting.
    if (!s) return bad(key + ": must hold only strings");
    nets.push_back(*s);
  }
  auto [list, err] = SenderList::Parse(nets);
  if (err) return bad(key + ": " + err.text());
  return {std::move(list), {}};
}

std::pair<ProxyHeader, errs::Error> ReadProxyHeader(
    platform::Stream& conn, platform::Deadline deadline) {
  // Big enough for any header ParseProxyHeader accepts: version 1 stops at 107 bytes, and version
  // 2 is refused above kMaxProxyHeaderBytes before it asks for more.
  std::array<char, kMaxProxyHeaderBytes> buf;
  size_t have = 0;
  for (;;) {
    ProxyParse p = ParseProxyHeader(std::string_view(buf.data(), have));
    if (p.status == ProxyParse::kHeader) return {std::move(p.header), {}};
    if (p.status == ProxyParse::kBad) return {{}, errs::Error(p.error)};
    // Never more than the header has left, so the sender's first bytes
    // stay in the socket for the reader (or the TLS handshake).
    const size_t want = std::min(p.more, buf.size() - have);
    // The same deadline bounds every read, so the whole header must arrive by it.
    auto [n, err] = conn.Read(buf.data() + have, want, deadline);
    if (err) {
      return {
          {},
          errs::Error(err.kind(), "PROXY header not received: " + err.text())};
    }
    have += n;
  }
}

}  // namespace intake
