// IAdminExchange: one admin request and its answer, as the admin handlers
// see it. The HTTP server's request (admin_http_exchange.h) is one; tests
// and fuzzing give their own, so the handlers run without a socket.
//
// The rules are CHttpRequest's: valid from the handler's call until it is
// answered, exactly once, by Reply, by BeginChunked, any number of
// SendChunk and EndChunked, or by BeginStream. Loop thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// An answer written in pieces (IAdminExchange::BeginStream): what Send is
// given goes to the client, paced by the drained callback, until the owner
// ends it (End), the client goes, or the object is destroyed. Destroying
// it before End cuts the stream: what is still queued is dropped and the
// connection closes without the final chunk, so that the client sees an
// incomplete answer; after End or after the client has gone it does
// nothing more. Owned by whoever began it; loop thread.
class IAdminStream {
 public:
  virtual ~IAdminStream() = default;
  // Nothing happens once the stream has ended or its client has gone.
  virtual void Send(std::string_view bytes) = 0;
  // Ends the body cleanly with its final chunk. Afterwards nothing more is
  // sent, the gone callback is not called, and the connection serves the
  // client's next request or closes. A second End does nothing.
  virtual void End() = 0;
  // Bytes given and not yet taken by the client's connection.
  virtual size_t queued_bytes() const = 0;
};

// Tells the stream's owner that its client has gone: `owner` as given to
// BeginStream. The stream may be destroyed inside the call.
using AdminStreamGoneCallback = void (*)(void* owner);

// Tells the stream's owner that what is queued for its client has fallen
// to kAdminStreamLowMarkBytes or below: the time to send the next piece.
// Called once soon after the stream begins, then once each time the queue
// falls that low after a Send (an owner that sends nothing is not called
// again until it does). Never from inside Send, End or BeginStream. The
// stream may be sent to, ended or destroyed inside the call.
using AdminStreamDrainedCallback = void (*)(void* owner);

// The low mark of a stream's queue (the HTTP server's kStreamLowMarkBytes).
constexpr size_t kAdminStreamLowMarkBytes = 256 * 1024;

// kEndless: a feed without an end of its own (the change stream), bounded
// in number on its own and refused past that bound. kAnswer: an ordinary
// request's answer written in pieces (a long listing), ended by End; it is
// never refused for want of stream room and keeps its connection's place
// among the ordinary connections.
enum class AdminStreamKind { kEndless, kAnswer };

class IAdminExchange {
 public:
  virtual ~IAdminExchange() = default;

  virtual std::string method() const = 0;
  // As sent, percent-encoding and all, without the query.
  virtual std::string raw_path() const = 0;
  // The percent-decoded value of query key `key`; false when absent (or
  // malformed).
  virtual bool query(const char* key, std::string* value) const = 0;
  // False when a key or a value of the query holds a malformed escape.
  virtual bool query_well_formed() const = 0;
  // A request header by name (case-insensitive); null when absent.
  virtual const char* header(const char* name) const = 0;
  // The request's body as sent, any bytes.
  virtual std::string request_body() const = 0;
  // The client, "ip:port".
  virtual std::string peer() const = 0;
  // The address the client reached, without a port ("127.0.0.1", "::1");
  // empty when unknown.
  virtual std::string local_address() const = 0;
  // The request was authorized: its connection keeps its place when the
  // interface is full (see HttpLimits).
  virtual void MarkAuthorized() = 0;

  virtual void Reply(int status, const char* content_type, std::string_view body) = 0;
  virtual void BeginChunked(int status, const char* content_type) = 0;
  virtual void SendChunk(std::string_view bytes) = 0;
  virtual void EndChunked() = 0;
  // Answers with a stream: the head with `status` and `content_type` now,
  // then whatever the stream is sent. Null when no stream can be begun
  // (too many endless ones are open, or the exchange cannot stream at
  // all): the request is then still to be answered. `gone` is called,
  // once, when the client goes first; `drained` (may be null) paces the
  // owner. Both get `owner`.
  virtual std::unique_ptr<IAdminStream> BeginStream(int /*status*/, const char* /*content_type*/,
                                                    AdminStreamGoneCallback /*gone*/,
                                                    AdminStreamDrainedCallback /*drained*/,
                                                    void* /*owner*/, AdminStreamKind /*kind*/) {
    return nullptr;
  }
};
