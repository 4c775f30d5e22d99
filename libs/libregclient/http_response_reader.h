// HttpResponseReader: reads one HTTP/1.1 response from a connected socket:
// its head, then its body, whole or in pieces as they arrive. Bytes that
// arrived beyond what a step used wait in its buffer for the next step.
//
// Part of CHttpClient and CHttpStream, which own the socket, the error and
// the reader; one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "client_error.h"
#include "http_body_decoder.h"
#include "http_client.h"

namespace regclient {

class CBlockingSocket;

class HttpResponseReader {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `socket` and `error` outlive the reader; failures are written to
  // *error.
  HttpResponseReader(CBlockingSocket* socket, ClientError* error)
      : socket_(socket), error_(error) {}

  // The status line and the headers into *head before the deadline, and
  // from them how the body is framed. False with the error set.
  bool ReadHead(TimePoint deadline, HttpResponse* head);

  // After ReadHead: the whole body, appended to *body before the deadline.
  bool ReadBody(TimePoint deadline, std::string* body);

  enum class Piece {
    kGoesOn,  // bytes arrived (not all of them need be body); more to come
    kIdle,    // nothing arrived before the deadline; the error says so
    kEnded,   // the body is complete
    kFailed,  // see the error
  };

  // After ReadHead: waits until the deadline at most for what arrives next
  // and appends the body bytes among it to *body (for kGoesOn and kEnded).
  Piece ReadPiece(TimePoint deadline, std::string* body);

 private:
  bool ReadHeadLine(std::string* line);
  // One line ending in LF (a CR before it dropped) of at most `limit`
  // bytes; a longer one makes the reply malformed, for `too_long`.
  bool ReadLine(std::size_t limit, const std::string& too_long, std::string* line);
  bool Fill();
  Piece Decoded(HttpBodyDecoder::Status status);
  bool Closed();
  bool Malformed(const std::string& what);

  CBlockingSocket* socket_;
  ClientError* error_;
  TimePoint deadline_{};  // of the step under way
  std::string buffer_;
  std::size_t start_ = 0;                // where the unread bytes of buffer_ begin
  std::size_t scanned_ = 0;              // unread bytes already known to hold no line end
  std::size_t consumed_ = 0;             // bytes of head lines read so far
  std::optional<HttpBodyDecoder> body_;  // once the head is read
};

}  // namespace regclient
