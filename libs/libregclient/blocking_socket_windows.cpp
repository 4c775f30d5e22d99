/*
 * Carries a TCP connection over Winsock, using non-blocking sockets and select so that waits for
 * the peer end at a deadline. Connect starts Winsock, resolves the host and tries each address
 * until one answers, keeping its handle in fd_ for the transfers that follow. Sending and
 * receiving try the system call first, wait only when it would block, and repeat it after an
 * interruption. Winsock error codes are turned into a ClientError whose kind separates refusal,
 * time-out and closure by the peer from other failures. A failed transfer does not close the
 * socket; Close, a new Connect or the destructor does.
 */
#include "blocking_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

namespace regclient {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds a single send or receive. It is an int because Winsock takes its lengths as int, so a
// larger std::string size must be cut down before the cast.
constexpr int kReadChunkBytes = 65536;
constexpr DWORD kErrorTextBytes = 256;

ClientError MakeError(ErrorKind kind, std::string text) { return ClientError{kind, std::move(text)}; }

// The system's text for a socket error, without the line end it carries.
std::string SocketErrorText(int error) {
  char text[kErrorTextBytes];
  // Inserts are ignored because some system messages hold placeholders such as %1 and no arguments
  // are passed for them. The call returns the number of characters written, or 0 on failure, which
  // leads to the plain "socket error N" text below.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(error), 0, text, sizeof(text),
                                nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ')) {
    --length;
  }
  if (length == 0) return "socket error " + std::to_string(error);
  return std::string(text, length);
}

// Winsock keeps a count of its users; the client starts it for itself so
// that a program using the library needs no set-up of its own.
bool StartSockets() {
  // A function-local static runs its initialiser once, even with several threads arriving
  // together. The result is remembered, so a failed start is reported again by later calls and not
  // retried.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Winsock's sockets are kernel handles, whose values fit in 32 bits: the
// system shares them with 32-bit processes.
SOCKET Native(int fd) { return static_cast<SOCKET>(fd); }

bool IsRefused(int error) { return error == WSAECONNREFUSED; }
// These codes mean that the connection existed and has ended, as opposed to a failure to reach the
// peer or a local problem.
bool IsClosedByPeer(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN;
}

// Owns a getaddrinfo result list.
struct AddressList {
  // Null until a lookup succeeds; the destructor then frees the list on whichever return leaves
  // Connect.
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

}  // namespace

CBlockingSocket::~CBlockingSocket() { Close(); }

void CBlockingSocket::Close() {
  if (fd_ >= 0) closesocket(Native(fd_));
  // Without the reset a second Close would act on a handle value that the system may have reused.
  fd_ = -1;
}

bool CBlockingSocket::Connect(const std::string& host, int port,
                              std::chrono::milliseconds timeout, ClientError* error) {
  // Dropping the old connection before any check means that a failed Connect leaves nothing open.
  Close();
  peer_ = host + ":" + std::to_string(port);
  if (port <= 0 || port > 65535) {
    *error = MakeError(ErrorKind::kBadAddress, "port out of range: " + std::to_string(port));
    return false;
  }
  // Has to precede getaddrinfo and socket, which fail until WSAStartup has succeeded.
  if (!StartSockets()) {
    *error = MakeError(ErrorKind::kNetwork, "WSAStartup: " + SocketErrorText(WSAGetLastError()));
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddressList addresses;
  const int resolved =
      getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses.head);
  if (resolved != 0) {
    *error = MakeError(ErrorKind::kBadAddress,
                       "cannot resolve " + host + ": " + SocketErrorText(resolved));
    return false;
  }
  // Set once for the whole list, so a slow first address uses up time that the later ones would
  // have had.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (const addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    const SOCKET socket_handle = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (socket_handle == INVALID_SOCKET) {
      *error = MakeError(ErrorKind::kNetwork, "socket: " + SocketErrorText(WSAGetLastError()));
      continue;
    }
    // Stored before the socket is configured, because Close works on fd_: the failure path below
    // can then release the handle.
    fd_ = static_cast<int>(socket_handle);
    // As SOCK_CLOEXEC and SOCK_NONBLOCK do on Linux: no child process
    // inherits the connection, and no call blocks past its deadline.
    SetHandleInformation(reinterpret_cast<HANDLE>(socket_handle), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    // Must be done before connect, which would otherwise block for as long as the system likes. A
    // socket that cannot be switched is given up and the next address tried.
    if (ioctlsocket(socket_handle, FIONBIO, &non_blocking) != 0) {
      *error = MakeError(ErrorKind::kNetwork, "ioctlsocket: " + SocketErrorText(WSAGetLastError()));
      Close();
      continue;
    }
    if (ConnectOne(a->ai_addr, static_cast<unsigned>(a->ai_addrlen), deadline, error)) return true;
    Close();
  }
  return false;
}

bool CBlockingSocket::ConnectOne(const void* address, unsigned address_length,
                                 Clock::time_point deadline, ClientError* error) {
  if (connect(Native(fd_), static_cast<const sockaddr*>(address),
              static_cast<int>(address_length)) != 0) {
    const int started = WSAGetLastError();
    int failure = started;
    // The normal answer of a non-blocking connect: the attempt has started. Any other code is
    // already the final failure and skips the wait.
    if (started == WSAEWOULDBLOCK) {
      if (!WaitFor(POLLOUT, deadline, "connecting to", error)) return false;
      failure = 0;
      int length = sizeof(failure);
      // The wait ends on failure as well as on success, so SO_ERROR tells which: 0 for an open
      // connection, otherwise the code that the texts below report.
      getsockopt(Native(fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length);
    }
    if (failure != 0) {
      *error = IsRefused(failure)
                   ? MakeError(ErrorKind::kConnectionRefused, "connection refused by " + peer_)
                   : MakeError(ErrorKind::kNetwork,
                               "cannot connect to " + peer_ + ": " + SocketErrorText(failure));
      return false;
    }
  }
  return true;
}

// A connection that fails is reported in the exception set, not the write
// set, so a wait for writing watches both.
bool CBlockingSocket::WaitFor(short events, Clock::time_point deadline, const char* what,
                              ClientError* error) {
  const SOCKET socket_handle = Native(fd_);
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if ((events & POLLIN) != 0) FD_SET(socket_handle, &readable);
  if ((events & POLLOUT) != 0) {
    FD_SET(socket_handle, &writable);
    FD_SET(socket_handle, &failed);
  }
  // A deadline already past gives a negative difference, raised here to 0, so select looks once at
  // the socket without waiting and a ready one still counts.
  const auto left = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
  // Splits the microseconds into the two fields select expects: 2500000 becomes 2 seconds and
  // 500000 microseconds.
  timeval wait{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
  // Winsock ignores the first argument, which elsewhere is the highest descriptor plus one.
  const int count = select(0, &readable, &writable, &failed, &wait);
  // The sets are not inspected: a hit in the exception set also returns true, and the caller
  // learns of the failure from SO_ERROR or from its next call.
  if (count > 0) return true;
  if (count == 0) {
    *error = MakeError(ErrorKind::kTimeout, std::string("timed out ") + what + " " + peer_);
    return false;
  }
  *error = MakeError(ErrorKind::kNetwork, "select: " + SocketErrorText(WSAGetLastError()));
  return false;
}

bool CBlockingSocket::SendAll(const std::string& bytes, Clock::time_point deadline,
                              ClientError* error) {
  if (fd_ < 0) {
    *error = MakeError(ErrorKind::kNetwork, "not connected");
    return false;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, kReadChunkBytes));
    // May accept less than the chunk. The offset moves by what was taken, so the next round starts
    // at the first unsent byte.
    const int n = send(Native(fd_), bytes.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int failure = WSAGetLastError();
    if (failure == WSAEWOULDBLOCK) {
      // After a successful wait the loop repeats the send from the same offset, as no bytes had
      // moved.
      if (!WaitFor(POLLOUT, deadline, "sending to", error)) return false;
    } else if (failure != WSAEINTR) {
      *error = IsClosedByPeer(failure)
                   ? MakeError(ErrorKind::kConnectionClosed, "connection closed by " + peer_)
                   : MakeError(ErrorKind::kNetwork,
                               "cannot send to " + peer_ + ": " + SocketErrorText(failure));
      return false;
    }
  }
  return true;
}

bool CBlockingSocket::ReceiveExactly(std::size_t count, Clock::time_point deadline,
                                     std::string* out, ClientError* error) {
  if (fd_ < 0) {
    *error = MakeError(ErrorKind::kNetwork, "not connected");
    return false;
  }
  // Old content goes first because the loop measures its progress by the size of *out; leftovers
  // would count as received bytes.
  out->clear();
  char chunk[kReadChunkBytes];
  while (out->size() < count) {
    // Limited to what is still missing, so bytes beyond `count` stay in the socket for the next
    // call: with 65536 of 70000 bytes read, 4464 are asked for.
    const int wanted = static_cast<int>(std::min(count - out->size(), sizeof(chunk)));
    const int n = recv(Native(fd_), chunk, wanted, 0);
    if (n > 0) {
      out->append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // recv returns 0 when the peer has closed its side in order. No more bytes can come, so a
    // short reply ends here without waiting for the deadline.
    if (n == 0) {
      *error = MakeError(ErrorKind::kConnectionClosed,
                         "connection closed by " + peer_ + " before a whole reply");
      return false;
    }
    const int failure = WSAGetLastError();
    if (failure == WSAEWOULDBLOCK) {
      if (!WaitFor(POLLIN, deadline, "waiting for the reply from", error)) return false;
    } else if (failure != WSAEINTR) {
      *error = IsClosedByPeer(failure)
                   ? MakeError(ErrorKind::kConnectionClosed, "connection reset by " + peer_)
                   : MakeError(ErrorKind::kNetwork,
                               "cannot read from " + peer_ + ": " + SocketErrorText(failure));
      return false;
    }
  }
  return true;
}

}  // namespace regclient
