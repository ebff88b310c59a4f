// The peer of a connection, read from its socket the same way on POSIX and
// Windows: only the headers and the handle's type differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/socket.h"

namespace platform {
namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
using AddressLength = int;
#else
using NativeSocket = int;
using AddressLength = socklen_t;
#endif

// The peer's address; of family AF_UNSPEC when it cannot be told.
sockaddr_storage Peer(std::intptr_t handle) {
  sockaddr_storage peer{};
  AddressLength len = sizeof peer;
  if (getpeername(static_cast<NativeSocket>(handle),
                  reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    peer.ss_family = AF_UNSPEC;
  }
  return peer;
}

}  // namespace

std::string Conn::PeerAddress() const {
  sockaddr_storage peer = Peer(handle_);
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text,
              sizeof text);
    return text;
  }
  if (peer.ss_family != AF_INET6) return "";
  const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

int Conn::PeerPort() const {
  sockaddr_storage peer = Peer(handle_);
  if (peer.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  }
  if (peer.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  }
  return 0;
}

}  // namespace platform
