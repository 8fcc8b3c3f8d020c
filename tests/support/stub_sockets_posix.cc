#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace

int unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("closed_port_url: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!bound) throw std::runtime_error("closed_port_url: cannot bind a port on 127.0.0.1");
  return ntohs(address.sin_port);
}

// The descriptor is not released but turned into /dev/null, so that the server's thread
// goes on with a descriptor of its own.
void close_without_answer(int local_port, int peer_port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) throw std::runtime_error("HostStub: cannot list /proc/self/fd");
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (entry->d_name[0] == '.' || fd == ::dirfd(fds) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
      continue;
    }
    if (port_of(local) == local_port && port_of(peer) == peer_port) found = fd;
  }
  ::closedir(fds);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const bool closed = found >= 0 && null >= 0 && ::dup2(null, found) == found;
  if (null >= 0) ::close(null);
  if (!closed) throw std::runtime_error("HostStub: cannot find the connection to close");
}

}  // namespace mlworker::testing
