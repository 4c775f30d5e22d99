#include "socket_system.h"

#include <windows.h>

#include <algorithm>

namespace regclient {
namespace socket_system {

namespace {

constexpr DWORD kErrorTextBytes = 256;
// Winsock counts bytes in an int; no call is given more than this at once.
constexpr std::size_t kMostBytesPerCall = 65536;

SOCKET Native(int socket) { return static_cast<SOCKET>(socket); }

int CallLength(std::size_t count) { return static_cast<int>(std::min(count, kMostBytesPerCall)); }

}  // namespace

// Winsock keeps a count of its users; the client starts it for itself so
// that a program using the library needs no set-up of its own.
bool StartSockets(std::string* failure) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) *failure = "WSAStartup: " + ErrorText(WSAGetLastError());
  return started;
}

std::string ResolveErrorText(int result) { return ErrorText(result); }

// As SOCK_CLOEXEC and SOCK_NONBLOCK do on Linux: no child process inherits
// the connection, and no call blocks past its deadline.
int OpenNonBlockingSocket(const addrinfo& address, std::string* failure) {
  const SOCKET handle = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (handle == INVALID_SOCKET) {
    *failure = "socket: " + ErrorText(WSAGetLastError());
    return kNoSocket;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  u_long non_blocking = 1;
  if (ioctlsocket(handle, FIONBIO, &non_blocking) != 0) {
    *failure = "ioctlsocket: " + ErrorText(WSAGetLastError());
    closesocket(handle);
    return kNoSocket;
  }
  return static_cast<int>(handle);
}

int StartConnect(int socket, const addrinfo& address) {
  return connect(Native(socket), address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0
             ? 0
             : WSAGetLastError();
}

int ConnectResult(int socket) {
  int failure = 0;
  int length = sizeof(failure);
  getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length);
  return failure;
}

long SendSome(int socket, const char* bytes, std::size_t count) {
  return send(Native(socket), bytes, CallLength(count), 0);
}

long ReceiveSome(int socket, char* bytes, std::size_t count) {
  return recv(Native(socket), bytes, CallLength(count), 0);
}

// A connection that fails is reported in the exception set, not the write
// set, so a wait for writing watches both.
WaitResult WaitUntilReady(int socket, Readiness readiness,
                          std::chrono::steady_clock::time_point deadline, std::string* failure) {
  const SOCKET handle = Native(socket);
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (readiness == Readiness::kReadable) {
    FD_SET(handle, &readable);
  } else {
    FD_SET(handle, &writable);
    FD_SET(handle, &failed);
  }
  const auto left = std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(
                                               deadline - std::chrono::steady_clock::now())
                                               .count());
  timeval wait{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
  const int count = select(0, &readable, &writable, &failed, &wait);
  if (count > 0) return WaitResult::kReady;
  if (count == 0) return WaitResult::kTimedOut;
  *failure = "select: " + ErrorText(WSAGetLastError());
  return WaitResult::kFailed;
}

void CloseSocket(int socket) { closesocket(Native(socket)); }

int LastError() { return WSAGetLastError(); }

// The system's text for a socket error, without the line end it carries.
std::string ErrorText(int error) {
  char text[kErrorTextBytes];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(error), 0, text, sizeof(text), nullptr);
  while (length > 0 &&
         (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
    --length;
  }
  if (length == 0) return "socket error " + std::to_string(error);
  return std::string(text, length);
}

bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }
// Winsock's non-blocking connect says "would block" where Linux says "in
// progress".
bool IsInProgress(int error) { return error == WSAEWOULDBLOCK; }
bool IsInterrupted(int error) { return error == WSAEINTR; }
bool IsRefused(int error) { return error == WSAECONNREFUSED; }
bool IsClosedByPeer(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN;
}

}  // namespace socket_system
}  // namespace regclient
