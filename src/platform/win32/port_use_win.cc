// Who uses a TCP port on Windows: the system's TCP tables with the owning
// process of each endpoint (GetExtendedTcpTable), IPv4 and IPv6.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>

#include <set>
#include <vector>

#include "platform/port_use.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

// The whole table of family af, grown until it fits (endpoints come and go
// between the calls).
std::pair<std::vector<char>, errs::Error> TcpTable(ULONG af) {
  std::vector<char> buf(16 * 1024);
  for (int tries = 0; tries < 5; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, af,
                                     TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return {std::move(buf), {}};
    if (rc != ERROR_INSUFFICIENT_BUFFER) {
      return {{}, errs::Error("GetExtendedTcpTable: " + win32::ErrorText(rc))};
    }
    buf.resize(size + 4096);
  }
  return {{}, errs::Error("GetExtendedTcpTable: the table keeps growing")};
}

// Notes each row of a table on port: its process when it listens.
template <typename Table>
void Scan(const std::vector<char>& buf, int port, std::set<int64_t>* owners,
          bool* connections) {
  const auto* t = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& row = t->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (row.dwState == MIB_TCP_STATE_LISTEN) {
      owners->insert(row.dwOwningPid);
    } else {
      *connections = true;
    }
  }
}

}  // namespace

std::pair<PortUse, errs::Error> FindPortUse(int port) {
  PortUse use;
  std::set<int64_t> owners;
  auto [v4, err4] = TcpTable(AF_INET);
  if (!err4) Scan<MIB_TCPTABLE_OWNER_PID>(v4, port, &owners, &use.connections);
  auto [v6, err6] = TcpTable(AF_INET6);
  if (!err6) {
    Scan<MIB_TCP6TABLE_OWNER_PID>(v6, port, &owners, &use.connections);
  }
  if (err4 && err6) return {use, err4};
  use.listeners.assign(owners.begin(), owners.end());
  return {use, {}};
}

}  // namespace platform
