// IAdminExchange: one admin request and its answer, as the admin handlers
// see it. The HTTP server's request (admin_http_exchange.h) is one; tests
// and fuzzing give their own, so the handlers run without a socket.
//
// The rules are CHttpRequest's: valid from the handler's call until it is
// answered, exactly once, by Reply or by BeginChunked, any number of
// SendChunk and EndChunked. Loop thread.
#pragma once

#include <string>
#include <string_view>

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
};
