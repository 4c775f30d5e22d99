// CHttpClient: a blocking HTTP/1.1 client for the service's admin
// interface, over CBlockingSocket.
//
// Each exchange opens a connection of its own, sends one request, with a
// body when it has one ("Connection: close"), and reads the whole response:
// a body framed by Content-Length, by chunks, or by the end of the stream.
// What a server can make it hold is bounded: a header section past
// kMaxHttpHeaderBytes or a body past kMaxHttpBodyBytes is a malformed
// reply. The connection must be made within the connect time-out, the
// request sent and the head read within the reply time-out; the body may
// take longer as long as it keeps coming: it is given up only when nothing
// of it arrives for the reply time-out. A body that ends before its framing
// says (the connection closed, no last chunk) fails the exchange: a cut
// answer never passes for a whole one. Any status is a response; what it
// means is the caller's.
// OpenStream reads only the head within the reply time-out and leaves the
// body to a CHttpStream, to be read as it arrives.
//
// Owned by its user; one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_error.h"

namespace regclient {

class CBlockingSocket;
class CHttpStream;

constexpr std::size_t kMaxHttpHeaderBytes = 64 * 1024;  // status line to blank line
constexpr std::size_t kMaxHttpBodyBytes = 256 * 1024 * 1024;
constexpr std::chrono::milliseconds kDefaultHttpConnectTimeout{5000};
// Long enough for the service's largest lists.
constexpr std::chrono::milliseconds kDefaultHttpReplyTimeout{30000};

struct HttpRequest {
  std::string method = "GET";
  // The path and query as sent: the caller percent-encodes (PercentEncode).
  std::string target = "/";
  // Sent as "Authorization: Bearer ..." when not empty.
  std::string bearer_token;
  // Further header lines, in this order: each name a token, each value
  // printable ASCII (blanks allowed). Host, Connection and the body's
  // framing are the client's own: those names, Content-Length and
  // Transfer-Encoding are refused.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as it is, any bytes, with its Content-Length; a POST always
  // carries the length, 0 when the body is empty.
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // without the chunk framing

  // The first header called `name`, whatever the case of its letters;
  // nullptr when there is none.
  const std::string* Header(std::string_view name) const;
};

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, for a path segment or a
// query value.
std::string PercentEncode(std::string_view bytes);

// "host:port" as a Host header or a message names a server: an IPv6
// address in brackets ("[::1]:7501").
std::string HostAndPort(const std::string& host, int port);

class CHttpClient {
 public:
  CHttpClient(std::string host, int port,
              std::chrono::milliseconds connect_timeout = kDefaultHttpConnectTimeout,
              std::chrono::milliseconds reply_timeout = kDefaultHttpReplyTimeout);

  // Sends `request` and reads the response into *response. A method,
  // target, token or header that a request cannot carry is not sent
  // (kBadAddress). False: see error().
  bool Exchange(const HttpRequest& request, HttpResponse* response);

  // Sends `request` and reads the response's status line and headers into
  // *head; `stream` then reads its body, for as long as it lasts. False:
  // see error().
  bool OpenStream(const HttpRequest& request, HttpResponse* head, CHttpStream* stream);

  // Why the last failed exchange failed.
  const ClientError& error() const { return error_; }

 private:
  // Checks `request`, connects `socket` and sends the request before the
  // deadline. False with *error set.
  bool Send(const HttpRequest& request, CBlockingSocket* socket,
            std::chrono::steady_clock::time_point deadline, ClientError* error) const;

  std::string host_;
  int port_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds reply_timeout_;
  ClientError error_;
};

}  // namespace regclient
