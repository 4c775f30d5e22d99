/*
 * Makes a listening socket in one pass: create it, apply its options, bind it, then hand it to
 * libevent. The helper reports progress as a step name, with nullptr meaning success, and that
 * name decides whether the listener is attempted and what the caller is told.
 */
#include "network/listen_socket.h"

namespace network_internal {

namespace {

// The first step of making `fd` a listening socket that fails, or nullptr
// when all succeed. The order is evconnlistener_new_bind's.
const char* PrepareSocket(evutil_socket_t fd, const addrinfo& address,
                          const ListenSocketOptions& options) {
  const int on = 1;
  if (evutil_make_socket_nonblocking(fd) != 0) return "non-blocking mode";
  if (options.keep_alive &&
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on)) != 0)
    return "keep-alive";
  if (options.close_on_exec && evutil_make_socket_closeonexec(fd) != 0) return "close-on-exec";
  // Must precede bind: address reuse is consulted when the address is claimed, so setting it later
  // would not help.
  if (evutil_make_listen_socket_reuseable(fd) != 0) return "address reuse";
  if (bind(fd, address.ai_addr, static_cast<socklen_t>(address.ai_addrlen)) != 0) return "bind";
  return nullptr;
}

}  // namespace

evconnlistener* NewBoundListener(event_base* base, evconnlistener_cb on_accept, void* ctx,
                                 unsigned flags, int backlog, const addrinfo& address,
                                 const ListenSocketOptions& options, ListenFailure* failure) {
  const evutil_socket_t fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (fd == static_cast<evutil_socket_t>(EVUTIL_INVALID_SOCKET)) {
    *failure = ListenFailure{"socket", EVUTIL_SOCKET_ERROR()};
    return nullptr;
  }
  const char* step = PrepareSocket(fd, address, options);
  evconnlistener* listener = nullptr;
  if (step == nullptr) {
    // A backlog of 0 makes libevent skip listen(), and a negative one lets it choose the length.
    listener = evconnlistener_new(base, on_accept, ctx, flags, backlog, fd);
    if (listener == nullptr) step = "listen";
  }
  if (listener == nullptr) {
    *failure = ListenFailure{step, EVUTIL_SOCKET_ERROR()};
    // On failure libevent leaves the descriptor with the caller, so it is closed here, after the
    // error is read, because closing could overwrite it.
    evutil_closesocket(fd);
  }
  return listener;
}

}  // namespace network_internal
