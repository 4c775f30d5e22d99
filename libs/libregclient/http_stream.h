// CHttpStream: the body of one response read as it arrives, for a body
// that may never end, such as the admin interface's change stream.
// CHttpClient::OpenStream sends the request and reads the head; Read then
// hands over the body's bytes, its chunk framing removed, piece by piece,
// each wait bounded by the caller, or ReadToEnd reads all that is left,
// for an answer that turns out to be no stream. The body is bounded as
// CHttpClient's. The connection closes once the body is over, with the
// next OpenStream on the object, or with the object.
//
// Owned by its user; one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client_error.h"

namespace regclient {

class CBlockingSocket;
class HttpResponseReader;

class CHttpStream {
 public:
  CHttpStream();
  ~CHttpStream();
  CHttpStream(const CHttpStream&) = delete;
  CHttpStream& operator=(const CHttpStream&) = delete;

  enum class Piece {
    kGoesOn,  // bytes arrived within the wait (maybe only framing); more to come
    kIdle,    // nothing arrived within the wait
    kEnded,   // the body is complete: its length, its last chunk, or the close
    kFailed,  // see error(); also before OpenStream has succeeded
  };

  // Waits up to `wait` for the body's next bytes and appends them to *body
  // (for kGoesOn and kEnded). After kEnded or kFailed every call repeats it.
  Piece Read(std::chrono::milliseconds wait, std::string* body);

  // Reads the rest of the body, appending it to *body, within `wait` all
  // told. True once it has ended; false (see error()) when it failed or
  // did not end in time. Either way the body is over afterwards.
  bool ReadToEnd(std::chrono::milliseconds wait, std::string* body);

  // Why Read failed.
  const ClientError& error() const { return error_; }
  // "host:port" of the server, for messages; empty before OpenStream.
  std::string peer() const;

 private:
  friend class CHttpClient;

  // Takes over a connection whose head `reader` has read; null ones leave
  // the stream failed, with the error OpenStream wrote.
  void Begin(std::unique_ptr<CBlockingSocket> socket, std::unique_ptr<HttpResponseReader> reader);
  // Ends the body with `last` and closes the connection.
  Piece Finish(Piece last);

  std::unique_ptr<CBlockingSocket> socket_;
  std::unique_ptr<HttpResponseReader> reader_;
  ClientError error_;
  bool over_ = false;
  Piece last_ = Piece::kFailed;
};

}  // namespace regclient
