// HttpBodyDecoder: takes a response body out of the bytes that follow its
// head, in whatever pieces they arrive: a body of a known length, one in
// chunks (RFC 9112 section 7.1; chunk extensions and trailers are read and
// dropped), or one that the end of the stream ends.
//
// What a server can make it hold is bounded: a chunk size line or a trailer
// section past kMaxHttpHeaderBytes, or a body past kMaxHttpBodyBytes, makes
// the reply malformed. Part of CHttpClient and CHttpStream; plain value,
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace regclient {

enum class BodyFraming {
  kNone,        // no body at all (1xx, 204, 304)
  kLength,      // Content-Length bytes
  kChunked,     // Transfer-Encoding: chunked
  kUntilClose,  // everything up to the end of the stream
};

class HttpBodyDecoder {
 public:
  // `length` counts for kLength only.
  explicit HttpBodyDecoder(BodyFraming framing, std::size_t length = 0);

  enum class Status {
    kMore,       // the body goes on
    kDone,       // the body is complete; bytes after it are not looked at
    kMalformed,  // see problem()
  };

  // Takes the next bytes of the stream, appending what belongs to the body
  // to *body (the caller's, which holds the whole body so far).
  Status Feed(std::string_view bytes, std::string* body);

  // Where the body stands once the stream has ended: kDone when the end
  // completes it (kUntilClose, or already done), else kMore.
  Status AtEndOfStream() const;

  Status status() const { return status_; }
  // What made the reply malformed, for a message; empty otherwise.
  const std::string& problem() const { return problem_; }

 private:
  enum class Step { kData, kSizeLine, kDataEnd, kTrailers };

  // Collects the bytes of one line ending in LF into line_; true once it is
  // whole, the LF and a CR before it dropped. A line of `limit` bytes or
  // more before its LF makes the reply malformed, for `too_long`.
  bool TakeLine(std::string_view* bytes, std::size_t limit, const std::string& too_long);
  void TakeData(std::string_view* bytes, std::string* body);
  void StartChunk(std::size_t body_size);
  void EndTrailerLine();
  Status Malformed(std::string problem);

  BodyFraming framing_;
  Step step_;
  Status status_ = Status::kMore;
  uint64_t left_ = 0;  // bytes of the current chunk or of the body to come
  std::string line_;
  std::size_t line_bytes_ = 0;     // of the last whole line, its CR and LF included
  std::size_t trailer_bytes_ = 0;  // of the trailer section so far
  std::string problem_;
};

// The length that the leading digits of `text` write in `base` (10 or 16),
// held at kMaxHttpBodyBytes + 1 once past it so that no length can
// overflow. *used: how many characters were digits.
uint64_t ParseHttpLength(std::string_view text, int base, std::size_t* used);

// "body over 268435456 bytes", "a chunk size line over 65536 bytes".
std::string BodyTooLarge();
std::string OverHeaderBound(const char* what);

}  // namespace regclient
