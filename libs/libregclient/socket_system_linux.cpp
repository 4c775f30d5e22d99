/*
 * Supplies the Linux side of the socket primitives, with errno as the error code throughout.
 * Sockets are created non-blocking, so connect, send and receive return at once, and
 * WaitUntilReady is where a caller waits, by poll, until a deadline. The Is... functions sort the
 * codes so that shared code need not know errno values.
 */
#include "socket_system.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace regclient {
namespace socket_system {

namespace {

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative time-out would make poll wait without limit, so a deadline already past becomes 0,
  // a single check without waiting. Fractions are dropped: 1.9 ms left gives 1.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

bool StartSockets(std::string* /*failure*/) { return true; }

// getaddrinfo has its own result codes, which strerror does not cover.
std::string ResolveErrorText(int result) { return gai_strerror(result); }

// SOCK_CLOEXEC and SOCK_NONBLOCK set both properties with the socket itself.
int OpenNonBlockingSocket(const addrinfo& address, std::string* failure) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        address.ai_protocol);
  if (fd < 0) {
    *failure = "socket: " + ErrorText(errno);
    return kNoSocket;
  }
  return fd;
}

int StartConnect(int socket, const addrinfo& address) {
  // On a non-blocking socket the usual result is EINPROGRESS, which means waiting for writability
  // and then asking ConnectResult.
  return connect(socket, address.ai_addr, address.ai_addrlen) == 0 ? 0 : errno;
}

int ConnectResult(int socket) {
  int failure = 0;
  socklen_t length = sizeof(failure);
  // Reading SO_ERROR also clears it, so the result of a connect should be fetched once and kept.
  getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &length);
  return failure;
}

// A send to a peer that has gone fails with EPIPE rather than raising
// SIGPIPE, which would end a program that set no handler.
long SendSome(int socket, const char* bytes, std::size_t count) {
  return send(socket, bytes, count, MSG_NOSIGNAL);
}

long ReceiveSome(int socket, char* bytes, std::size_t count) {
  return recv(socket, bytes, count, 0);
}

WaitResult WaitUntilReady(int socket, Readiness readiness,
                          std::chrono::steady_clock::time_point deadline, std::string* failure) {
  const short events = readiness == Readiness::kReadable ? POLLIN : POLLOUT;
  for (;;) {
    pollfd ready{socket, events, 0};
    const int count = poll(&ready, 1, MillisecondsLeft(deadline));
    // poll reports errors and hang-ups even when not asked for, so a failed connection also ends
    // the wait as ready.
    if (count > 0) return WaitResult::kReady;
    if (count == 0) return WaitResult::kTimedOut;
    // A signal only interrupts the wait; the loop polls again with the time left worked out anew,
    // so interruptions do not extend the deadline.
    if (errno != EINTR) {
      *failure = "poll: " + ErrorText(errno);
      return WaitResult::kFailed;
    }
  }
}

void CloseSocket(int socket) { close(socket); }

int LastError() { return errno; }

std::string ErrorText(int error) { return std::strerror(error); }

// The two names share one value on Linux, but POSIX lets them differ.
bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool IsInProgress(int error) { return error == EINPROGRESS; }
bool IsInterrupted(int error) { return error == EINTR; }
bool IsRefused(int error) { return error == ECONNREFUSED; }
bool IsClosedByPeer(int error) { return error == EPIPE || error == ECONNRESET; }

}  // namespace socket_system
}  // namespace regclient
