// The libevent callbacks of CHttpServer, and the pieces its source files
// share. Internal to the network library: only its own sources include it.
#pragma once

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>

#include "network/http_server.h"

// A friend of CHttpServer: each turns a call of libevent's into the
// server's own (http_server.cpp).
struct HttpServerHandlers {
  static void OnRequest(evhttp_request* request, void* arg);
  static void OnAnswered(evhttp_request* request, void* arg);
  static bufferevent* NewConnection(event_base* base, void* arg);
  static void Adopt(evutil_socket_t, short, void* arg);
  static void OnInput(evbuffer*, const evbuffer_cb_info* info, void* arg);
  static void OnHeaderDeadline(evutil_socket_t, short, void* arg);
  static void OnClose(evhttp_connection* connection, void* arg);
  static void OnStreamWritten(evhttp_connection* connection, void* arg);
  static void OnDrainPass(evutil_socket_t, short, void* arg);
  static void Refuse(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg);
  static void OnAcceptError(evconnlistener*, void* arg);
  static void EndRest(evutil_socket_t, short, void* arg);
};

// Framing that evhttp would settle one way and another parser another:
// Content-Length headers that disagree (evhttp takes the first), a
// Transfer-Encoding it does not know (evhttp ignores it), or one beside a
// Content-Length.
bool AmbiguousFraming(const evkeyvalq* headers);
