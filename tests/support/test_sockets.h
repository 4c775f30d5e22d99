// Sockets in the tests' own code, the same calls on either system: readying
// them, a free port, a listener on loopback for a test that plays a server,
// and closing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

// A socket of the system: a descriptor on Linux, a SOCKET on Windows.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// What the system's calls return for no socket (INVALID_SOCKET on Windows).
constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// Readies the system's sockets for a test's own socket calls, once for the
// process: Winsock must be started in every process that uses it; Linux
// needs nothing. The functions below call it themselves.
bool StartSockets();

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released), so tests running in parallel do not clash; -1 on failure.
int FreePort();
// A free port (as FreePort) other than `taken`, for a second listener.
int OtherFreePort(int taken);

// A TCP socket bound to 127.0.0.1 at a port the system chose, listening
// with `backlog` when that is above 0. Without one, kNoSocket and port -1.
struct LoopbackSocket {
  SocketHandle handle = kNoSocket;
  int port = -1;
};
LoopbackSocket OpenLoopbackSocket(int backlog);

void CloseSocket(SocketHandle socket);

// Sends `size` bytes (or what the socket takes), never raising a signal
// when the peer has gone; the system's result: bytes sent, or -1.
long SendNoSignal(SocketHandle socket, const char* bytes, size_t size);

// A test that plays a server stops its accepting thread with WakeAccept
// (shutdown on Linux; closing the socket on Windows, where shutdown does not
// wake accept), joins it, then calls ReleaseListener.
void WakeAccept(SocketHandle listener);
void ReleaseListener(SocketHandle listener);

// What the system's resolver says of `host` when asked as a listener asks
// it (a passive TCP address of either family), without a line end; empty
// when it resolves.
std::string PassiveResolverText(const std::string& host, int port);

}  // namespace test_support
