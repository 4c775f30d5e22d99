/*
 * Hands out a response body through the reader and remembers how it ended. Begin installs a
 * connection, Read and ReadToEnd draw on it, and Finish records the result and closes the socket,
 * after which over_ keeps later calls away from it.
 */
#include "http_stream.h"

#include <utility>

#include "blocking_socket.h"
#include "http_response_reader.h"

namespace regclient {

// Defined here, where the types held by the unique_ptr members are complete.
CHttpStream::CHttpStream() = default;
CHttpStream::~CHttpStream() = default;

CHttpStream::Piece CHttpStream::Read(std::chrono::milliseconds wait, std::string* body) {
  if (reader_ == nullptr) {
    // An error left by a failed open is kept, as it says more.
    if (error_.kind == ErrorKind::kNone) error_ = ClientError{ErrorKind::kNetwork, "not connected"};
    return Piece::kFailed;
  }
  if (over_) return last_;
  switch (reader_->ReadPiece(std::chrono::steady_clock::now() + wait, body)) {
    case HttpResponseReader::Piece::kGoesOn:
      return Piece::kGoesOn;
    case HttpResponseReader::Piece::kIdle:
      // Idle is no failure, so the reader's time-out is wiped from the shared error_.
      error_ = ClientError{};
      return Piece::kIdle;
    case HttpResponseReader::Piece::kEnded:
      return Finish(Piece::kEnded);
    case HttpResponseReader::Piece::kFailed:
      break;
  }
  return Finish(Piece::kFailed);
}

bool CHttpStream::ReadToEnd(std::chrono::milliseconds wait, std::string* body) {
  if (reader_ == nullptr || over_) return Read(wait, body) == Piece::kEnded;
  const bool whole = reader_->ReadBody(std::chrono::steady_clock::now() + wait, body);
  return Finish(whole ? Piece::kEnded : Piece::kFailed) == Piece::kEnded;
}

std::string CHttpStream::peer() const { return socket_ != nullptr ? socket_->peer() : ""; }

void CHttpStream::Begin(std::unique_ptr<CBlockingSocket> socket,
                        std::unique_ptr<HttpResponseReader> reader) {
  // The old reader goes before the socket it points to.
  reader_ = std::move(reader);
  socket_ = std::move(socket);
  over_ = false;
  last_ = Piece::kFailed;
}

CHttpStream::Piece CHttpStream::Finish(Piece last) {
  last_ = last;
  over_ = true;
  socket_->Close();
  return last_;
}

}  // namespace regclient
