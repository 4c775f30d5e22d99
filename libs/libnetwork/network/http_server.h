// CHttpServer: a small HTTP/1.1 server on the network engine's own event
// loop, for operators' requests beside the peers' protocol.
//
// It runs inside the engine's Dispatch like every other handler, so a
// request is answered in the loop pass that reads it (or, in the default
// loop, a later one) and its callback may touch the service's state
// directly. What one client can make it hold is bounded (HttpLimits): the
// size of a request's headers and body, the number of connections at once,
// how long an idle one is kept and how long a request's header may take to
// arrive. A malformed or oversized request is answered (400, 413) or closed
// by the server itself; it never reaches the callback. So is one whose
// framing two parsers could read differently: conflicting Content-Length
// headers, a Transfer-Encoding other than chunked (or beside a
// Content-Length), a header line folded onto the one before. The server
// logs only its own failures, never a client's.
//
// Keeping room for the operator: when every place among max_connections is
// taken, a new connection displaces the oldest one that has not yet sent a
// whole request its user marked authorized (CHttpRequest::MarkAuthorized)
// and carries no stream; only when there is none is the new one closed.
// A request is answered under the idle time-out of its client's progress:
// while the answer is written, the client need not send anything, and the
// answer is given up only when its output does not move for that long.
//
// A request may also be answered with a stream (CHttpRequest::BeginStream):
// a chunked reply that its owner writes to piece by piece, paced by the
// client (the drained callback says when what is queued has fallen low),
// until the owner ends it (EndStream), cuts it (CloseStream) or the client
// goes. An endless stream (a change feed) is bounded on its own
// (max_streams), so that long-lived ones never take the room of ordinary
// requests; an answer stream (a long listing) is an ordinary request that
// is merely written in pieces, and keeps its connection's place among
// max_connections. The idle time-out does not apply to a stream while its
// client is silent, only to its output when it stops moving.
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
#include <memory>
#include <vector>

#include "network/http_header_scan.h"

class INetWork;
struct bufferevent;
struct event;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;
struct evconnlistener;
struct evbuffer_cb_entry;

// A zero leaves that bound off.
struct HttpLimits {
  // The request line and headers together; past it the request is refused.
  size_t max_header_bytes = 8192;
  size_t max_body_bytes = 65536;
  // A POST to one of these targets (path and query exactly as sent, at most
  // CHttpHeaderScan::kKeptLineBytes - 16 bytes) may carry a body of up to
  // large_body_bytes instead; any other request is held to max_body_bytes.
  std::vector<std::string> large_body_targets;
  size_t large_body_bytes = 0;
  // Connections open at once that carry no endless stream; past it a new
  // one is closed as soon as it is accepted, and the open ones are served
  // as before.
  int max_connections = 64;
  // Endless streams open at once, counted apart from max_connections: a
  // connection that turns into one leaves room for another request. Past
  // it BeginStream refuses an endless stream (never an answer stream).
  int max_streams = 128;
  // Silence after which a connection is closed; a reply that does not move
  // for as long is given up as well. While it is being answered, and while
  // it carries a stream, the client may stay silent.
  int idle_timeout_seconds = 30;
  // The whole header of a request (request line to the empty line) must
  // have arrived this long after the connection was made, or after its
  // first byte on a connection kept from an earlier request; it is not
  // lengthened by each byte, so a client that trickles one byte at a time
  // holds a place no longer than this.
  int header_deadline_seconds = 5;
};

// Tells a stream's owner that its client has gone (or its connection
// failed, or its output did not move for the idle time-out): the stream id
// names nothing from then on. Never called for CloseStream, nor while the
// server is destroyed. The callback may call any of the server's stream
// functions.
using HttpStreamClosedCallback = void (*)(void* owner, int stream_id);

// Tells a stream's owner that the bytes queued for its client have fallen
// to kStreamLowMarkBytes or below, so that it may send the next piece. It
// comes once soon after the stream begins, and after that once each time
// the queue falls that low after a SendOnStream: an owner that sends
// nothing is not called again until it does. Always from the event loop,
// never from inside a call of the owner's (SendOnStream, BeginStream). The
// callback may call any of the server's stream functions, EndStream and
// CloseStream included.
using HttpStreamDrainedCallback = void (*)(void* owner, int stream_id);

// The low mark of a stream's queue: far above what one socket write takes,
// so that the client never waits on the owner, and small enough that a
// paced answer holds little memory per client.
constexpr size_t kStreamLowMarkBytes = 256 * 1024;

// kEndless: a feed that has no end of its own (a change stream); counted
// in max_streams and refused past it. kAnswer: the answer to an ordinary
// request, written in pieces and ended by its owner (a long listing);
// never refused for max_streams, it keeps its connection's place among
// max_connections.
enum class HttpStreamKind { kEndless, kAnswer };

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
  // False when a key or a value of the query holds a malformed escape.
  bool query_well_formed() const;
  // A request header by name (case-insensitive); nullptr when absent.
  const char* header(const char* name) const;
  std::string body() const;
  // The client's address and port, "ip:port".
  std::string peer() const;
  // The address the client reached, as text without a port ("127.0.0.1",
  // "::1"); empty when it cannot be read.
  std::string local_address() const;
  // Says that this connection has sent a whole request its user trusts (for
  // the admin interface: one with the right token, or any when no token is
  // set): from now on it is never displaced to make room for another.
  void MarkAuthorized();

  void Reply(int status, const char* content_type, std::string_view body);
  void BeginChunked(int status, const char* content_type);
  void SendChunk(std::string_view bytes);
  void EndChunked();
  // Answers with a stream: the head with `status` and `content_type` now,
  // then whatever CHttpServer::SendOnStream is given, until the owner ends
  // it (EndStream) or cuts it (CloseStream), or the client goes (`closed`
  // is then called with `owner`). `drained` (may be null) paces the owner,
  // see HttpStreamDrainedCallback. Returns the stream's id on the server
  // (positive); 0 when `kind` is kEndless and max_streams are open, or the
  // request has no server, and the request is then still to be answered.
  int BeginStream(int status, const char* content_type, HttpStreamClosedCallback closed,
                  HttpStreamDrainedCallback drained, void* owner, HttpStreamKind kind);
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
  CHttpServer(INetWork* engine, const HttpLimits& limits);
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
  // Streams open now, of both kinds.
  int streams() const { return static_cast<int>(streams_.size()); }

  // Queues `bytes` on the stream; false when no stream has that id.
  bool SendOnStream(int stream_id, std::string_view bytes);
  // Bytes queued on the stream's connection that the socket has not taken
  // yet; 0 when no stream has that id.
  size_t StreamQueuedBytes(int stream_id) const;
  // Ends the stream's body cleanly: the final chunk goes after what is
  // queued, and the connection then serves the client's next request (or
  // closes, when the request asked for that). From then on the id names
  // nothing and no callback of the stream is called. No stream with that
  // id: nothing.
  void EndStream(int stream_id);
  // Cuts the stream at once, dropping what is queued, and closes its
  // connection without the final chunk, so that the client sees an
  // incomplete answer. Its closed callback is not called. Not from inside
  // the callback of the stream's own request. No stream with that id:
  // nothing.
  void CloseStream(int stream_id);

 private:
  friend struct HttpServerHandlers;  // libevent's callbacks (http_server.cpp)
  friend class CHttpRequest;         // BeginStream

  struct Stream {
    evhttp_request* request;
    evhttp_connection* connection;
    HttpStreamClosedCallback closed;
    HttpStreamDrainedCallback drained;
    void* owner;
    HttpStreamKind kind;
    // Sent to since the last drained call (or just begun).
    bool armed;
    // The queue fell low while armed: the drained call is on its way.
    bool drain_due;
  };

  // What the server keeps of one connection, from its buffer event's making
  // to its close.
  struct Connection {
    CHttpServer* server;
    bufferevent* bev;
    uint64_t sequence;                   // acceptance order: lower is older
    evhttp_connection* evcon = nullptr;  // once adopted
    evbuffer_cb_entry* watch = nullptr;  // on the input buffer
    event* deadline = nullptr;           // the header deadline
    CHttpHeaderScan scan;
    bool authorized = false;
    bool answering = false;  // a request of it is being answered
    bool doomed = false;     // displaced; freed in the adopt pass
  };

  // The connection whose buffer event is `bev`; null when unknown.
  Connection* Find(bufferevent* bev);
  Connection* FindFor(evhttp_request* request);
  // The oldest connection that may be displaced, or null.
  Connection* OldestDisplaceable();
  // Feeds the scan the last `added` bytes of the input, and opens or closes
  // the header deadline to match.
  void Watch(Connection* connection, size_t added);
  // A request has been read: checks its framing, then answers it (400) or
  // hands it to the callback.
  void Dispatch(evhttp_request* request);
  // The request's answer has left: the connection waits for the next one.
  void Answered(evhttp_request* request);
  void ApplyIdleTimeouts(bufferevent* bev, bool reading) const;
  // The body bound of the request whose header `scan` has seen whole.
  size_t BodyBoundFor(const CHttpHeaderScan& scan) const;
  // Forgets the record of `bev`, releasing what it holds.
  void Forget(bufferevent* bev);
  void MarkAuthorized(evhttp_request* request);

  int OpenStream(evhttp_request* request, int status, const char* content_type,
                 HttpStreamClosedCallback closed, HttpStreamDrainedCallback drained, void* owner,
                 HttpStreamKind kind);
  // The stream on `connection`, or streams_.end().
  std::map<int, Stream>::iterator StreamOn(const evhttp_connection* connection);
  // Marks the stream's drained call due when it is armed and its queue is
  // low, and schedules the calls.
  void CheckDrained(Stream* stream);
  // Makes every due drained call; each may end or cut any stream.
  void CallDrained();
  int endless_streams() const;

  // Enables the listener that fits: none while resting after a failed
  // accept, the refusing one at the cap, else evhttp's.
  void UpdateAccepting();
  // Counts a connection off; when it carried a stream, ends the stream
  // and tells its owner. `connection` is null for one evhttp gave up
  // before it was known.
  void ConnectionClosed(evhttp_connection* connection);
  // Frees what Listen made, closing every connection.
  void Release();

  INetWork* engine_;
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
  // Runs the due drained calls in a pass of their own, so that none comes
  // from inside the owner's own call.
  event* drain_event_ = nullptr;
  std::map<bufferevent*, std::unique_ptr<Connection>> records_;
  uint64_t last_sequence_ = 0;
  // By id; ids are never reused while the server lives.
  std::map<int, Stream> streams_;
  int last_stream_id_ = 0;
};
