#include "http_stream.h"

#include "blocking_socket.h"
#include "http_response_reader.h"

namespace regclient {

CHttpStream::CHttpStream() = default;
CHttpStream::~CHttpStream() = default;

CHttpStream::Piece CHttpStream::Read(std::chrono::milliseconds wait, std::string* body) {
  if (reader_ == nullptr) {
    if (error_.kind == ErrorKind::kNone) error_ = ClientError{ErrorKind::kNetwork, "not connected"};
    return Piece::kFailed;
  }
  if (over_) return last_;
  switch (reader_->ReadPiece(std::chrono::steady_clock::now() + wait, body)) {
    case HttpResponseReader::Piece::kGoesOn:
      return Piece::kGoesOn;
    case HttpResponseReader::Piece::kIdle:
      error_ = ClientError{};
      return Piece::kIdle;
    case HttpResponseReader::Piece::kEnded:
      last_ = Piece::kEnded;
      break;
    case HttpResponseReader::Piece::kFailed:
      last_ = Piece::kFailed;
      break;
  }
  over_ = true;
  socket_->Close();
  return last_;
}

std::string CHttpStream::peer() const { return socket_ != nullptr ? socket_->peer() : ""; }

}  // namespace regclient
