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

// An answer without an end of its own (IAdminExchange::BeginStream): what
// Send is given goes to the client, until the client goes or the object is
// destroyed. Destroying it ends the stream at once, dropping what is still
// queued and closing the connection; after the client has gone it does
// nothing more. Owned by whoever began it; loop thread.
class IAdminStream {
 public:
  virtual ~IAdminStream() = default;
  // Nothing happens once the client has gone.
  virtual void Send(std::string_view bytes) = 0;
  // Bytes given and not yet taken by the client's connection.
  virtual size_t queued_bytes() const = 0;
};

// Tells the stream's owner that its client has gone: `owner` as given to
// BeginStream. The stream may be destroyed inside the call.
using AdminStreamGoneCallback = void (*)(void* owner);

class IAdminExchange {
 public:
  virtual ~IAdminExchange() = default;

  virtual std::string method() const = 0;
  // As sent, percent-encoding and all, without the query.
  virtual std::string raw_path() const = 0;
  // The percent-decoded value of query key `key`; false when absent.
  virtual bool query(const char* key, std::string* value) const = 0;
  // A request header by name (case-insensitive); null when absent.
  virtual const char* header(const char* name) const = 0;
  // The client, "ip:port".
  virtual std::string peer() const = 0;

  virtual void Reply(int status, const char* content_type, std::string_view body) = 0;
  virtual void BeginChunked(int status, const char* content_type) = 0;
  virtual void SendChunk(std::string_view bytes) = 0;
  virtual void EndChunked() = 0;
  // Answers with a stream: the head with `status` and `content_type` now,
  // then whatever the stream is sent. Null when no stream can be begun
  // (too many are open, or the exchange cannot stream at all): the request
  // is then still to be answered. `gone` is called, once, when the client
  // goes first.
  virtual std::unique_ptr<IAdminStream> BeginStream(int /*status*/, const char* /*content_type*/,
                                                    AdminStreamGoneCallback /*gone*/,
                                                    void* /*owner*/) {
    return nullptr;
  }
};
