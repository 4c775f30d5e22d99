// What CBlockingSocket needs from the system's sockets, for its one set of
// connect, send and receive loops (blocking_socket.cpp): the headers that
// declare the calls both systems name alike (getaddrinfo and its list), and
// the few primitives whose calls, error codes and waiting differ, each
// system's in socket_system_linux.cpp or socket_system_windows.cpp.
//
// A socket is held as an int: Winsock's handles are kernel handles, whose
// values fit in 32 bits (the system shares them with 32-bit processes).
// Free functions; any thread. Not part of the library's interface.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <string>

namespace regclient {
namespace socket_system {

constexpr int kNoSocket = -1;

// Makes the process's sockets usable, once; later calls only repeat the
// first answer. False with *failure saying why.
bool StartSockets(std::string* failure);

// The system's text for a failed getaddrinfo's result.
std::string ResolveErrorText(int result);

// A socket for `address` that no child process inherits and whose calls
// never wait. kNoSocket with *failure naming the call that failed and why.
int OpenNonBlockingSocket(const addrinfo& address, std::string* failure);

// Starts connecting; 0 when connected at once, else the error code.
int StartConnect(int socket, const addrinfo& address);
// The error a connection that was in progress ended with; 0 once connected.
int ConnectResult(int socket);

// What one send or receive call takes: the byte count, 0 when a receive
// finds the stream ended, -1 with the error in LastError().
long SendSome(int socket, const char* bytes, std::size_t count);
long ReceiveSome(int socket, char* bytes, std::size_t count);

enum class Readiness { kReadable, kWritable };
enum class WaitResult { kReady, kTimedOut, kFailed };

// Waits until `socket` is ready or the deadline passes. A failed connection
// counts as writable (the caller then asks ConnectResult). kFailed with
// *failure naming the call that failed and why.
WaitResult WaitUntilReady(int socket, Readiness readiness,
                          std::chrono::steady_clock::time_point deadline, std::string* failure);

void CloseSocket(int socket);

// The error code of the calling thread's last failed socket call.
int LastError();
std::string ErrorText(int error);

bool IsWouldBlock(int error);
// A non-blocking connect that goes on in the background.
bool IsInProgress(int error);
bool IsInterrupted(int error);
bool IsRefused(int error);
// The peer reset or ended the connection under a send or a receive.
bool IsClosedByPeer(int error);

}  // namespace socket_system
}  // namespace regclient
