// The listening sockets of the engine (CNetWork::StartServer) and of the
// HTTP server, made by one function: socket, its options, bind, then
// libevent's listener on it. The two differ only in the options below, in
// the listener's flags and backlog, and in what they log.
//
// Not part of the library's interface. Loop thread; no state of its own.
#pragma once

#include <event2/listener.h>
#include <event2/util.h>

#include "network/network_internal.h"

namespace network_internal {

// What a listening socket is given beyond what every one is (non-blocking,
// its address reusable at once).
struct ListenSocketOptions {
  bool keep_alive = false;     // inherited by every accepted connection
  bool close_on_exec = false;  // kept from programs the process starts
};

// The step that kept a listener from being made ("socket", "bind",
// "listen", ...), and the socket error the system gave for it.
struct ListenFailure {
  const char* step = "";
  int error = 0;
};

// A listener on `address`, made as evconnlistener_new_bind makes one but
// with `options`: evconnlistener_new(base, on_accept, ctx, flags, backlog)
// on a socket of the address's family, type and protocol, optioned and
// bound. nullptr when a step failed, with that step and its error in
// *failure and the socket closed. The steps are taken here so that the
// system's error is read right after the call that failed: libevent's own
// call closes the socket first. Logs nothing: each caller words its line.
evconnlistener* NewBoundListener(event_base* base, evconnlistener_cb on_accept, void* ctx,
                                 unsigned flags, int backlog, const addrinfo& address,
                                 const ListenSocketOptions& options, ListenFailure* failure);

}  // namespace network_internal
