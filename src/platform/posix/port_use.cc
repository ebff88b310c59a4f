// Who uses a TCP port on Linux: the kernel's socket tables in /proc/net
// give each socket on the port with its state and inode; the processes
// whose descriptors point at a listening socket's inode are its owners.
#include "platform/port_use.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr int kListenState = 0x0A;  // TCP_LISTEN in the tables

// Adds the inodes of the listening sockets on port in table (one of
// /proc/net/tcp, tcp6) to listening; notes any other socket on it. False
// when the table cannot be read (a system without IPv6 has no tcp6).
bool ScanTable(const char* table, int port, std::set<std::string>* listening,
               bool* connections) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream row(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout,
        inode;
    row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >>
        timeout >> inode;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (std::stoi(state, nullptr, 16) == kListenState) {
      listening->insert("socket:[" + inode + "]");
    } else {
      *connections = true;
    }
  }
  return true;
}

}  // namespace

std::pair<PortUse, errs::Error> FindPortUse(int port) {
  PortUse use;
  std::set<std::string> listening;
  const bool v4 =
      ScanTable("/proc/net/tcp", port, &listening, &use.connections);
  const bool v6 =
      ScanTable("/proc/net/tcp6", port, &listening, &use.connections);
  if (!v4 && !v6) return {use, errs::Error("/proc/net/tcp: cannot be read")};
  if (listening.empty()) return {use, {}};
  std::set<int64_t> owners;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd.path(), link_ec);
      if (!link_ec && listening.count(target.string())) {
        owners.insert(std::stoll(name));
      }
    }
  }
  use.listeners.assign(owners.begin(), owners.end());
  // A listener whose process may not be looked at.
  if (use.listeners.empty()) use.listeners.push_back(0);
  return {use, {}};
}

}  // namespace platform
