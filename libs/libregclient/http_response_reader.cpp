/*
 * Turns the bytes of one connection into a parsed response head and a decoded body. ReadHead pulls
 * lines out of buffer_, refilled by Fill, parses them and picks the framing from the status and
 * headers; that creates body_, the decoder which ReadPiece then feeds. Bytes received past the
 * head stay in buffer_ and are decoded before the socket is read again. ReadPiece dereferences
 * body_ unchecked, so ReadHead must have succeeded first. Failures end in *error_, written here or
 * by the socket.
 */
#include "http_response_reader.h"

#include <algorithm>
#include <utility>

#include "blocking_socket.h"
#include "http_text.h"

namespace regclient {

namespace {

constexpr std::size_t kReadBytes = 65536;

// "HTTP/1.x NNN reason", the reason possibly empty.
bool ParseStatusLine(std::string_view line, HttpResponse* response) {
  // In "HTTP/1.1 200 OK" the code fills indexes 9 to 11, a space stands at 12 and the reason
  // starts at 13.
  constexpr std::size_t kCodeAt = 9;
  if (line.size() < kCodeAt + 3 || line.substr(0, 7) != "HTTP/1." || !IsDigit(line[7]) ||
      line[8] != ' ')
    return false;
  int status = 0;
  for (std::size_t i = kCodeAt; i < kCodeAt + 3; ++i) {
    if (!IsDigit(line[i])) return false;
    status = status * 10 + (line[i] - '0');
  }
  // "HTTP/1.1 200" passes with an empty reason, while "HTTP/1.1 2000" fails because index 12 holds
  // no space.
  if (status < 100 || (line.size() > kCodeAt + 3 && line[kCodeAt + 3] != ' ')) return false;
  response->status = status;
  response->reason = std::string(line.size() > kCodeAt + 4 ? line.substr(kCodeAt + 4) : "");
  return true;
}

bool ParseHeaderLine(std::string_view line, std::pair<std::string, std::string>* header) {
  const std::size_t colon = line.find(':');
  // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value. A blank before the
  // colon, or a continuation line that starts with one, fails the token check below.
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  *header = {std::string(name), std::string(TrimBlanks(line.substr(colon + 1)))};
  return true;
}

struct Framing {
  BodyFraming kind = BodyFraming::kUntilClose;
  std::size_t length = 0;
};

// How the body after `head` is delimited. False with *problem set when the
// headers contradict each other or name a coding this client cannot undo.
bool ChooseFraming(const HttpResponse& head, Framing* framing, std::string* problem) {
  // These statuses carry no body whatever their headers say, so this comes before any header is
  // looked at.
  if (head.status < 200 || head.status == 204 || head.status == 304) {
    framing->kind = BodyFraming::kNone;
    return true;
  }
  int codings = 0;
  bool chunked = true;
  const std::string* length = nullptr;
  bool lengths_differ = false;
  for (const auto& [name, value] : head.headers) {
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      ++codings;
      chunked = chunked && EqualsIgnoringCase(value, "chunked");
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      // Repeated lengths are compared as text: "5" twice is accepted, "5" and "05" are not.
      lengths_differ = lengths_differ || (length != nullptr && *length != value);
      length = &value;
    }
  }
  // A transfer coding takes precedence, so any Content-Length beside it is ignored, even a bad
  // one. Two Transfer-Encoding headers are refused even if both say chunked, and so is a single
  // "gzip, chunked".
  if (codings > 0) {
    if (codings > 1 || !chunked) {
      *problem = "a transfer coding other than chunked";
      return false;
    }
    framing->kind = BodyFraming::kChunked;
    return true;
  }
  if (length == nullptr) {
    framing->kind = BodyFraming::kUntilClose;
    return true;
  }
  std::size_t digits = 0;
  const uint64_t value = ParseHttpLength(*length, 10, &digits);
  // The digits must make up the whole value, so trailing text after a number is refused rather
  // than cut off.
  if (lengths_differ || digits == 0 || digits != length->size())
    *problem = "a bad Content-Length";
  else if (value > kMaxHttpBodyBytes)
    *problem = BodyTooLarge();
  framing->kind = BodyFraming::kLength;
  framing->length = static_cast<std::size_t>(value);
  // Success is read from *problem, so the caller must pass it in empty, as ReadHead does.
  return problem->empty();
}

}  // namespace

bool HttpResponseReader::ReadHead(TimePoint deadline, HttpResponse* head) {
  // Kept in a member because Fill, several calls down, waits by it; one deadline covers all lines
  // of the head.
  deadline_ = deadline;
  std::string line;
  if (!ReadHeadLine(&line)) return false;
  if (!ParseStatusLine(line, head)) return Malformed("a status line that is not HTTP/1.x");
  for (;;) {
    if (!ReadHeadLine(&line)) return false;
    if (line.empty()) break;
    std::pair<std::string, std::string> header;
    if (!ParseHeaderLine(line, &header)) return Malformed("a bad header line");
    // Headers are appended in the order received, duplicates included, which is what lets
    // ChooseFraming notice repeats.
    head->headers.push_back(std::move(header));
  }
  Framing framing;
  std::string problem;
  if (!ChooseFraming(*head, &framing, &problem)) return Malformed(problem);
  body_.emplace(framing.kind, framing.length);
  return true;
}

bool HttpResponseReader::ReadBody(TimePoint deadline, std::string* body) {
  for (;;) {
    switch (ReadPiece(deadline, body)) {
      case Piece::kGoesOn:
        continue;
      case Piece::kEnded:
        return true;
      // The deadline is for the whole body, so running out of time is a failure here; the time-out
      // is already in *error_.
      case Piece::kIdle:
      case Piece::kFailed:
        break;
    }
    return false;
  }
}

// What is left in the buffer after the head goes to the body first; then
// one receive call's worth at a time, so a large body is held about once.
HttpResponseReader::Piece HttpResponseReader::ReadPiece(TimePoint deadline, std::string* body) {
  // A body already complete or broken needs no receive, which could otherwise wait until the
  // deadline for bytes that never come.
  if (body_->status() != HttpBodyDecoder::Status::kMore) return Decoded(body_->status());
  if (start_ < buffer_.size()) {
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    const HttpBodyDecoder::Status status = body_->Feed(rest, body);
    // `rest` is a view into buffer_, so the buffer may be cleared only after Feed has returned.
    buffer_.clear();
    start_ = 0;
    return Decoded(status);
  }
  std::string bytes;
  if (!socket_->ReceiveAvailable(kReadBytes, deadline, &bytes, error_))
    return error_->kind == ErrorKind::kTimeout ? Piece::kIdle : Piece::kFailed;
  // A successful receive without bytes means the peer closed. The decoder decides whether that
  // completes the body, as it does when the close itself is the delimiter, or cuts it short.
  if (bytes.empty()) {
    if (body_->AtEndOfStream() == HttpBodyDecoder::Status::kDone) return Piece::kEnded;
    Closed();
    return Piece::kFailed;
  }
  return Decoded(body_->Feed(bytes, body));
}

HttpResponseReader::Piece HttpResponseReader::Decoded(HttpBodyDecoder::Status status) {
  switch (status) {
    case HttpBodyDecoder::Status::kMore:
      return Piece::kGoesOn;
    case HttpBodyDecoder::Status::kDone:
      return Piece::kEnded;
    case HttpBodyDecoder::Status::kMalformed:
      break;
  }
  Malformed(body_->problem());
  return Piece::kFailed;
}

bool HttpResponseReader::ReadHeadLine(std::string* line) {
  // All head lines share one allowance. ReadLine never takes more than the limit it is given, line
  // end included, so consumed_ cannot pass the maximum and the subtraction cannot wrap.
  return ReadLine(kMaxHttpHeaderBytes - consumed_, OverHeaderBound("a header section"), line);
}

bool HttpResponseReader::ReadLine(std::size_t limit, const std::string& too_long,
                                  std::string* line) {
  for (;;) {
    // The search resumes after the bytes already scanned, so a line arriving in many small parts
    // is not searched from its start each time.
    const std::size_t end = buffer_.find('\n', start_ + scanned_);
    // The LF counts towards the limit: with a limit of 10, an LF at offset 9 is accepted and one
    // at offset 10 is not.
    if (end != std::string::npos && end - start_ < limit) {
      // Without the end > start_ test, an empty line would look at the byte before its own start.
      const std::size_t stop = end > start_ && buffer_[end - 1] == '\r' ? end - 1 : end;
      line->assign(buffer_, start_, stop - start_);
      consumed_ += end + 1 - start_;
      start_ = end + 1;
      scanned_ = 0;
      return true;
    }
    // Reached both when no LF has arrived and when the one found lies too far on; either way the
    // line cannot fit.
    if (buffer_.size() - start_ >= limit) return Malformed(too_long);
    // The count is relative to start_, so it stays right when Fill moves the unread bytes to the
    // front.
    scanned_ = buffer_.size() - start_;
    if (!Fill()) return false;
  }
}

bool HttpResponseReader::Fill() {
  // Drops the lines already returned, so the buffer holds only unread bytes before it grows.
  buffer_.erase(0, start_);
  start_ = 0;
  const std::size_t before = buffer_.size();
  if (!socket_->ReceiveAvailable(kReadBytes, deadline_, &buffer_, error_)) return false;
  // No growth after a successful receive means the peer closed; Closed sets the error and returns
  // false.
  return buffer_.size() > before || Closed();
}

// Like Malformed, this returns false every time, so that a caller can set the error and fail in
// one return statement.
bool HttpResponseReader::Closed() {
  *error_ = ClientError{ErrorKind::kConnectionClosed,
                        "connection closed by " + socket_->peer() + " before a whole reply"};
  return false;
}

bool HttpResponseReader::Malformed(const std::string& what) {
  *error_ = ClientError{ErrorKind::kMalformedReply,
                        "malformed reply from " + socket_->peer() + ": " + what};
  return false;
}

}  // namespace regclient
