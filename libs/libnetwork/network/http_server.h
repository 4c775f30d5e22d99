// CHttpServer: a small HTTP/1.1 server on the network engine's own event
// loop, for operators' requests beside the peers' protocol.
//
// It runs inside the engine's Dispatch like every other handler, so a
// request is answered in the loop pass that reads it (or, in the default
// loop, a later one) and its callback may touch the service's state
// directly. What one client can make it hold is bounded (HttpLimits): the
// size of a request's headers and body, the number of connections at once
// and how long an idle one is kept. A malformed or oversized request is
// answered (400, 413) or closed by the server itself; it never reaches the
// callback. The server logs only its own failures, never a client's.
//
// A request may also be answered with a stream (CHttpRequest::BeginStream):
// a reply without an end of its own, which its owner writes to for as long
// as the client stays. Streams are bounded on their own (max_streams), so
// that long-lived ones never take the room of ordinary requests; the idle
// time-out does not apply to them while their client is silent, only to
// their output when it stops moving.
//
// Owned by its user, created after the engine and destroyed before it,
// outside the engine's Dispatch; requests not yet answered then go with it.
// Loop thread only. Only this library includes libevent headers: the
// request is an opaque handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class CNetWork;
struct bufferevent;
struct event;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;
struct evconnlistener;

// A zero leaves that bound off.
struct HttpLimits {
  // The request line and headers together; past it the request is refused.
  size_t max_header_bytes = 8192;
  size_t max_body_bytes = 65536;
  // Connections open at once that carry no stream; past it a new one is
  // closed as soon as it is accepted, and the open ones are served as
  // before.
  int max_connections = 64;
  // Streams open at once, counted apart from max_connections: a connection
  // that turns into a stream leaves room for another request. Past it
  // BeginStream refuses.
  int max_streams = 128;
  // Silence after which a connection is closed; a reply that does not move
  // for as long is given up as well. A stream's client may stay silent.
  int idle_timeout_seconds = 30;
};

// Tells a stream's owner that its client has gone (or its connection
// failed, or its output did not move for the idle time-out): the stream id
// names nothing from then on. Never called for CloseStream, nor while the
// server is destroyed. The callback may call any of the server's stream
// functions.
using HttpStreamClosedCallback = void (*)(void* owner, int stream_id);

class CHttpServer;

// One request, valid from the callback until it is answered: by Reply, by
// BeginChunked, any number of SendChunk and EndChunked, or by BeginStream.
// Every request must be answered exactly once. The object is a handle: the
// pointer the callback gets lives for that call, and a copy of it answers
// the request later.
class CHttpRequest {
 public:
  // `server`: the server whose callback got the request; without one the
  // request cannot stream.
  explicit CHttpRequest(evhttp_request* request, CHttpServer* server = nullptr);

  // "GET", "DELETE", "POST", ... ("OTHER" for a method libevent has no
  // name for).
  const char* method() const;
  // The path as sent, percent-encoding and all, without the query.
  std::string raw_path() const;
  // The value of the first query key `key`, percent-decoded ('+' stays
  // '+'; "a&b=" gives "a" and "b" empty values); false when the query has no
  // such key or its value is malformed.
  bool query(const char* key, std::string* value) const;
  // A request header by name (case-insensitive); nullptr when absent.
  const char* header(const char* name) const;
  std::string body() const;
  // The client's address and port, "ip:port".
  std::string peer() const;

  void Reply(int status, const char* content_type, std::string_view body);
  void BeginChunked(int status, const char* content_type);
  void SendChunk(std::string_view bytes);
  void EndChunked();
  // Answers with a stream: the head with `status` and `content_type` now,
  // then whatever CHttpServer::SendOnStream is given, until the client
  // goes (`closed` is then called with `owner`) or CloseStream ends it.
  // Returns the stream's id on the server (positive); 0 when max_streams
  // are open or the request has no server, and the request is then still
  // to be answered.
  int BeginStream(int status, const char* content_type, HttpStreamClosedCallback closed,
                  void* owner);
  CHttpServer* server() const { return server_; }

  // Percent-decodes `text` ("%2F" is '/', "%00" a NUL byte; '+' stays '+').
  // False, leaving `decoded` as it was, when an escape is malformed ("%G1",
  // a lone "%").
  static bool PercentDecode(std::string_view text, std::string* decoded);

 private:
  evhttp_request* request_;
  CHttpServer* server_;
};

// Receives every well-formed request; it must answer it (see CHttpRequest).
using HttpRequestCallback = void (*)(void* owner, CHttpRequest* request);

class CHttpServer {
 public:
  CHttpServer(CNetWork* engine, const HttpLimits& limits);
  ~CHttpServer();
  CHttpServer(const CHttpServer&) = delete;
  CHttpServer& operator=(const CHttpServer&) = delete;

  // Resolves `host` (a name, an IPv4 or IPv6 address without brackets;
  // empty: every interface; port 0: the system chooses) and listens on the
  // first address that takes it, handing every request to `callback` with
  // `owner`. False when it cannot: the failure is logged here, once, and
  // `error` holds its reason (the resolver's or the system's text).
  bool Listen(const std::string& host, int port, HttpRequestCallback callback, void* owner,
              std::string* error);
  // The port listened on, or -1 before a successful Listen.
  int port() const { return port_; }
  // Connections open now, streams included; those closed at the cap never
  // count.
  int connections() const { return connections_; }
  int streams() const { return static_cast<int>(streams_.size()); }

  // Queues `bytes` on the stream; false when no stream has that id.
  bool SendOnStream(int stream_id, std::string_view bytes);
  // Bytes queued on the stream's connection that the socket has not taken
  // yet; 0 when no stream has that id.
  size_t StreamQueuedBytes(int stream_id) const;
  // Ends the stream at once, dropping what is queued, and closes its
  // connection. Its closed callback is not called. Not from inside the
  // callback of the stream's own request. No stream with that id: nothing.
  void CloseStream(int stream_id);

 private:
  friend struct HttpServerHandlers;  // libevent's callbacks (http_server.cpp)
  friend class CHttpRequest;         // BeginStream

  struct Stream {
    evhttp_request* request;
    evhttp_connection* connection;
    HttpStreamClosedCallback closed;
    void* owner;
  };

  int OpenStream(evhttp_request* request, int status, const char* content_type,
                 HttpStreamClosedCallback closed, void* owner);

  // Enables the listener that fits: none while resting after a failed
  // accept, the refusing one at the cap, else evhttp's.
  void UpdateAccepting();
  // Counts a connection off; when it carried a stream, ends the stream
  // and tells its owner. `connection` is null for one evhttp gave up
  // before it was known.
  void ConnectionClosed(evhttp_connection* connection);
  // Frees what Listen made, closing every connection.
  void Release();

  CNetWork* engine_;
  HttpLimits limits_;
  evhttp* http_ = nullptr;
  // Two listeners share the listening socket, one enabled at a time:
  // `listener_` hands connections to evhttp (which owns it, and the socket,
  // once bound), `refuse_listener_` closes them at once while
  // max_connections are open.
  evconnlistener* listener_ = nullptr;
  evconnlistener* refuse_listener_ = nullptr;
  HttpRequestCallback callback_ = nullptr;
  void* owner_ = nullptr;
  int port_ = -1;
  int connections_ = 0;
  // Buffer events made for new connections whose evhttp connection is not
  // yet known; `adopt_event_` finds it in the same loop pass.
  std::vector<bufferevent*> unadopted_;
  event* adopt_event_ = nullptr;
  // After an accept failed for want of descriptors or memory.
  event* rest_timer_ = nullptr;
  bool resting_ = false;
  bool accept_failing_ = false;  // the current run of failures is logged
  // By id; ids are never reused while the server lives.
  std::map<int, Stream> streams_;
  int last_stream_id_ = 0;
};
