// The socket work of the stand-in host (support/host_stub.h) that differs between Linux
// (stub_sockets_posix.cc) and Windows (stub_sockets_win32.cc).
#pragma once

namespace mlworker::testing {

// A TCP port on 127.0.0.1 that nothing listens on: bound and released just now.
int unused_loopback_port();

// Ends the server's side of the connection from `peer_port` to `local_port` (both on
// this process's sockets) without a byte of answer, while the server's thread still
// holds it: what that thread sends goes nowhere and its next read ends the connection.
// The socket itself stays the thread's to close, so no other connection can take it
// meanwhile.
void close_without_answer(int local_port, int peer_port);

}  // namespace mlworker::testing
