// A port behind a TCP load balancer: with the setting
//   "mllpProxyProtocol": {"5932": ["10.0.0.2/32", "10.0.0.3/32"]}
// port 5932 takes connections only from the balancers listed, and each
// must begin with the balancer's header (proxy_header.h) naming the
// sender, who is then the connection's peer for allowedSenders and the
// log. Read from the settings at each new connection, as allowedSenders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "intake/networks.h"
#include "intake/proxy_header.h"
#include "platform/socket.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"

namespace intake {

inline constexpr char kProxyProtocolKey[] = "mllpProxyProtocol";

// The balancers of port, or none when the port takes no header. An error
// when the setting is malformed: the caller refuses every connection
// rather than take a balancer for a sender or a sender for a balancer.
// A port listed with no network admits nobody.
std::pair<std::optional<SenderList>, errs::Error> BalancersOf(
    const settings::Config& config, int64_t port);

// Reads the header at the start of conn without taking any byte after it,
// waiting until deadline in all. An error when it is missing, malformed,
// oversized or of a family not supported, or the connection ends first.
std::pair<ProxyHeader, errs::Error> ReadProxyHeader(
    platform::Stream& conn, platform::Deadline deadline);

}  // namespace intake
