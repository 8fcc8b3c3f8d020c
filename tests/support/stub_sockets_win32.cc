#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "support/stub_sockets.h"

namespace mlworker::testing {
namespace {

// The port of a TCP address, or -1 for anything else.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Sockets are kernel handles, multiples of 4; a test process holds a few hundred
// handles at most.
constexpr SOCKET kLastHandleTried = 0x10000;

}  // namespace

int unused_loopback_port() {
  // The stub's server has started Winsock by now, or a caller of a closed port has no
  // stub at all: start it here too (WSAStartup counts its callers).
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("closed_port_url: WSAStartup failed");
  const SOCKET socket_handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket_handle == INVALID_SOCKET) throw std::runtime_error("closed_port_url: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof address;
  const bool bound = bind(socket_handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(socket_handle, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  closesocket(socket_handle);
  WSACleanup();
  if (!bound) throw std::runtime_error("closed_port_url: cannot bind a port on 127.0.0.1");
  return ntohs(address.sin_port);
}

// No descriptor table to list and nothing like dup2 onto a socket: every handle value is
// asked whether it is that connection, and the connection is shut down both ways, which
// the peer sees as the server's end closed.
void close_without_answer(int local_port, int peer_port) {
  for (SOCKET candidate = 4; candidate <= kLastHandleTried; candidate += 4) {
    sockaddr_storage local{}, peer{};
    int local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
      continue;
    }
    if (port_of(local) == local_port && port_of(peer) == peer_port) {
      if (shutdown(candidate, SD_BOTH) != 0) break;
      return;
    }
  }
  throw std::runtime_error("HostStub: cannot find the connection to close");
}

}  // namespace mlworker::testing
