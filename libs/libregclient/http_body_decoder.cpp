/*
 * Decodes a response body as a small state machine whose state outlasts each Feed call. A body
 * framed by length or by the stream's end stays in the data step; a chunked one cycles through
 * size line, data and line end until a zero size leads to the trailers. TakeLine gathers the lines
 * of the chunk framing in line_, which must be empty again before the next line starts. The first
 * problem found stops decoding for good.
 */
#include "http_body_decoder.h"

#include <algorithm>

#include "http_client.h"
#include "http_text.h"

namespace regclient {

namespace {

// A digit's value in `base` (10 or 16), or -1 for a character that is none.
int DigitValue(char c, int base) {
  if (IsDigit(c)) return c - '0';
  const char lower = LowerAscii(c);
  if (base == 16 && lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

}  // namespace

uint64_t ParseHttpLength(std::string_view text, int base, std::size_t* used) {
  uint64_t value = 0;
  std::size_t i = 0;
  // The cap keeps the next multiplication far below 64 bits, while the loop still runs on so that
  // *used counts every digit.
  for (int digit = 0; i < text.size() && (digit = DigitValue(text[i], base)) >= 0; ++i)
    value = std::min<uint64_t>(value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit),
                               kMaxHttpBodyBytes + 1);
  *used = i;
  return value;
}

std::string BodyTooLarge() { return "body over " + std::to_string(kMaxHttpBodyBytes) + " bytes"; }

std::string OverHeaderBound(const char* what) {
  return std::string(what) + " over " + std::to_string(kMaxHttpHeaderBytes) + " bytes";
}

HttpBodyDecoder::HttpBodyDecoder(BodyFraming framing, std::size_t length)
    : framing_(framing), step_(framing == BodyFraming::kChunked ? Step::kSizeLine : Step::kData) {
  left_ = length;
  // Such a body is complete before any byte comes; waiting for Feed to say so could wait forever.
  if (framing == BodyFraming::kNone || (framing == BodyFraming::kLength && length == 0))
    status_ = Status::kDone;
}

HttpBodyDecoder::Status HttpBodyDecoder::Feed(std::string_view bytes, std::string* body) {
  while (status_ == Status::kMore && !bytes.empty()) {
    switch (step_) {
      case Step::kData:
        TakeData(&bytes, body);
        break;
      case Step::kSizeLine:
        if (TakeLine(&bytes, kMaxHttpHeaderBytes, OverHeaderBound("a chunk size line")))
          StartChunk(body->size());
        break;
      case Step::kDataEnd:
        // The CRLF after a chunk's bytes: anything else there means the
        // chunk held more than its size said.
        if (TakeLine(&bytes, 2, "a chunk longer than its size")) {
          // The limit of 2 lets through a lone CR or one stray byte before the LF; only the CR is
          // stripped to an empty line, so the stray byte is caught here.
          if (!line_.empty()) return Malformed("a chunk longer than its size");
          step_ = Step::kSizeLine;
        }
        break;
      case Step::kTrailers:
        // The allowance shrinks with each trailer line. A line that passes counts at most the
        // whole allowance, LF included, so the subtraction cannot wrap.
        if (TakeLine(&bytes, kMaxHttpHeaderBytes - trailer_bytes_,
                     OverHeaderBound("a trailer section")))
          EndTrailerLine();
        break;
    }
  }
  return status_;
}

HttpBodyDecoder::Status HttpBodyDecoder::AtEndOfStream() const {
  if (status_ == Status::kMore && framing_ == BodyFraming::kUntilClose) return Status::kDone;
  return status_;
}

bool HttpBodyDecoder::TakeLine(std::string_view* bytes, std::size_t limit,
                               const std::string& too_long) {
  const std::size_t end = bytes->find('\n');
  // npos is the largest value, so without an LF this takes all the bytes there are.
  const std::size_t taken = std::min(end, bytes->size());
  if (line_.size() + taken >= limit) {
    Malformed(too_long);
    return false;
  }
  line_.append(bytes->data(), taken);
  if (end == std::string_view::npos) {
    bytes->remove_prefix(taken);
    return false;
  }
  bytes->remove_prefix(end + 1);
  // Counted before the CR is dropped, so that blank-looking lines also use up the trailer bound.
  line_bytes_ = line_.size() + 1;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

void HttpBodyDecoder::TakeData(std::string_view* bytes, std::string* body) {
  if (framing_ == BodyFraming::kUntilClose) {
    body->append(bytes->data(), bytes->size());
    bytes->remove_prefix(bytes->size());
    if (body->size() > kMaxHttpBodyBytes) Malformed(BodyTooLarge());
    return;
  }
  const std::size_t taken =
      static_cast<std::size_t>(std::min<uint64_t>(left_, static_cast<uint64_t>(bytes->size())));
  body->append(bytes->data(), taken);
  bytes->remove_prefix(taken);
  left_ -= taken;
  // A chunk of size 0 never reaches the data step, so left_ is above zero on entry and each pass
  // makes progress.
  if (left_ > 0) return;
  if (framing_ == BodyFraming::kLength)
    status_ = Status::kDone;
  else
    step_ = Step::kDataEnd;
}

// A chunk size line: the size in hexadecimal, then nothing but blanks or
// ";" and extensions.
void HttpBodyDecoder::StartChunk(std::size_t body_size) {
  std::string line;
  line.swap(line_);
  std::size_t digits = 0;
  const uint64_t size = ParseHttpLength(line, 16, &digits);
  const std::string_view rest = TrimBlanks(std::string_view(line).substr(digits));
  // "1a;x=y" gives 2 digits, size 26 and the rest ";x=y", which passes; a line that starts with a
  // blank has no digits and fails.
  if (digits == 0 || (!rest.empty() && rest[0] != ';')) {
    Malformed("a bad chunk size");
  } else if (size == 0) {
    step_ = Step::kTrailers;
  } else if (size > kMaxHttpBodyBytes - body_size) {
    // Compared by subtraction so no sum can overflow: with 200 MiB already in the body, a chunk of
    // 100 MiB exceeds the 56 MiB left and is refused before its data is read.
    Malformed(BodyTooLarge());
  } else {
    left_ = size;
    step_ = Step::kData;
  }
}

void HttpBodyDecoder::EndTrailerLine() {
  trailer_bytes_ += line_bytes_;
  // Without trailers, the blank line right after the zero size ends the body.
  const bool blank = line_.empty();
  line_.clear();
  if (blank) status_ = Status::kDone;
}

HttpBodyDecoder::Status HttpBodyDecoder::Malformed(std::string problem) {
  problem_ = std::move(problem);
  status_ = Status::kMalformed;
  return status_;
}

}  // namespace regclient
