#include "http_client.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "blocking_socket.h"

namespace regclient {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 65536;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The characters of a header name.
bool IsTokenChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

// Printable ASCII without spaces: what a request line or a header value can
// carry without being cut or extended by it.
bool IsVisibleText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7F'; });
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Why `request` cannot be sent to `host`, or empty. Never quotes the token.
std::string RequestProblem(const HttpRequest& request, const std::string& host) {
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(),
                                             [](char c) { return c >= 'A' && c <= 'Z'; }))
    return "the method is not a word of capitals";
  if (request.target.empty() || request.target[0] != '/' || !IsVisibleText(request.target))
    return "the target is not a percent-encoded path";
  if (!IsVisibleText(request.bearer_token))
    return "the token holds a space or a byte that is not printable ASCII";
  if (!IsVisibleText(host)) return "the host name holds a space or a byte that is not printable";
  return {};
}

std::string HostHeader(const std::string& host, int port) {
  const std::string name = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return name + ":" + std::to_string(port);
}

std::string WriteRequest(const HttpRequest& request, const std::string& host, int port) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  text += "Host: " + HostHeader(host, port) + "\r\n";
  if (!request.bearer_token.empty())
    text += "Authorization: Bearer " + request.bearer_token + "\r\n";
  text += "Connection: close\r\n\r\n";
  return text;
}

// "HTTP/1.x NNN reason", the reason possibly empty.
bool ParseStatusLine(std::string_view line, HttpResponse* response) {
  constexpr std::size_t kCodeAt = 9;
  if (line.size() < kCodeAt + 3 || line.substr(0, 7) != "HTTP/1." || !IsDigit(line[7]) ||
      line[8] != ' ')
    return false;
  int status = 0;
  for (std::size_t i = kCodeAt; i < kCodeAt + 3; ++i) {
    if (!IsDigit(line[i])) return false;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100 || (line.size() > kCodeAt + 3 && line[kCodeAt + 3] != ' ')) return false;
  response->status = status;
  response->reason = std::string(line.size() > kCodeAt + 4 ? line.substr(kCodeAt + 4) : "");
  return true;
}

bool ParseHeaderLine(std::string_view line, std::pair<std::string, std::string>* header) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  *header = {std::string(name), std::string(TrimBlanks(line.substr(colon + 1)))};
  return true;
}

// A digit's value in `base` (10 or 16), or -1 for a character that is none.
int DigitValue(char c, int base) {
  c = LowerAscii(c);
  if (IsDigit(c)) return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The length that the leading digits of `text` write, held at
// kMaxHttpBodyBytes + 1 once past it so that no length can overflow.
// *used: how many characters were digits.
uint64_t ParseLength(std::string_view text, int base, std::size_t* used) {
  uint64_t value = 0;
  std::size_t i = 0;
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

struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = Kind::kUntilClose;
  std::size_t length = 0;
};

// How the body after `head` is delimited. False with *problem set when the
// headers contradict each other or name a coding this client cannot undo.
bool ChooseFraming(const HttpResponse& head, BodyFraming* framing, std::string* problem) {
  if (head.status < 200 || head.status == 204 || head.status == 304) {
    framing->kind = BodyFraming::Kind::kNone;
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
      lengths_differ = lengths_differ || (length != nullptr && *length != value);
      length = &value;
    }
  }
  if (codings > 0) {
    if (codings > 1 || !chunked) {
      *problem = "a transfer coding other than chunked";
      return false;
    }
    framing->kind = BodyFraming::Kind::kChunked;
    return true;
  }
  if (length == nullptr) {
    framing->kind = BodyFraming::Kind::kUntilClose;
    return true;
  }
  std::size_t digits = 0;
  const uint64_t value = ParseLength(*length, 10, &digits);
  if (lengths_differ || digits == 0 || digits != length->size())
    *problem = "a bad Content-Length";
  else if (value > kMaxHttpBodyBytes)
    *problem = BodyTooLarge();
  framing->kind = BodyFraming::Kind::kLength;
  framing->length = static_cast<std::size_t>(value);
  return problem->empty();
}

// Reads one response from a socket. Bytes that arrived beyond what a step
// used wait in buffer_ for the next step.
class ResponseReader {
 public:
  ResponseReader(CBlockingSocket* socket, Clock::time_point deadline, ClientError* error)
      : socket_(socket), deadline_(deadline), error_(error) {}

  bool Read(HttpResponse* response) {
    HttpResponse read;
    if (!ReadHead(&read)) return false;
    BodyFraming framing;
    std::string problem;
    if (!ChooseFraming(read, &framing, &problem)) return Malformed(problem);
    if (!ReadBody(framing, &read.body)) return false;
    *response = std::move(read);
    return true;
  }

 private:
  bool ReadHead(HttpResponse* response) {
    std::string line;
    if (!ReadHeadLine(&line)) return false;
    if (!ParseStatusLine(line, response)) return Malformed("a status line that is not HTTP/1.x");
    for (;;) {
      if (!ReadHeadLine(&line)) return false;
      if (line.empty()) return true;
      std::pair<std::string, std::string> header;
      if (!ParseHeaderLine(line, &header)) return Malformed("a bad header line");
      response->headers.push_back(std::move(header));
    }
  }

  bool ReadHeadLine(std::string* line) {
    return ReadLine(kMaxHttpHeaderBytes - consumed_, OverHeaderBound("a header section"), line);
  }

  bool ReadBody(const BodyFraming& framing, std::string* body) {
    switch (framing.kind) {
      case BodyFraming::Kind::kNone:
        return true;
      case BodyFraming::Kind::kLength:
        return ReadBytes(framing.length, body);
      case BodyFraming::Kind::kChunked:
        return ReadChunks(body);
      case BodyFraming::Kind::kUntilClose:
        break;
    }
    return ReadUntilClose(body);
  }

  // Each chunk: its size in hexadecimal (extensions after ';' ignored), its
  // bytes, CRLF; a chunk of size 0 ends them and the trailer section.
  bool ReadChunks(std::string* body) {
    for (;;) {
      std::string line;
      if (!ReadLine(kMaxHttpHeaderBytes, OverHeaderBound("a chunk size line"), &line)) return false;
      std::size_t digits = 0;
      const uint64_t size = ParseLength(line, 16, &digits);
      const std::string_view rest = TrimBlanks(std::string_view(line).substr(digits));
      if (digits == 0 || (!rest.empty() && rest[0] != ';')) return Malformed("a bad chunk size");
      if (size == 0) return ReadTrailers();
      if (size > kMaxHttpBodyBytes - body->size()) return Malformed(BodyTooLarge());
      if (!ReadBytes(static_cast<std::size_t>(size), body) ||
          !ReadLine(2, "a chunk longer than its size", &line))
        return false;
      if (!line.empty()) return Malformed("a chunk longer than its size");
    }
  }

  bool ReadTrailers() {
    const std::size_t start = consumed_;
    std::string line;
    do {
      if (!ReadLine(kMaxHttpHeaderBytes - (consumed_ - start), OverHeaderBound("a trailer section"),
                    &line))
        return false;
    } while (!line.empty());
    return true;
  }

  // One line ending in LF (a CR before it dropped) of at most `limit`
  // bytes; a longer one makes the reply malformed, for `too_long`.
  bool ReadLine(std::size_t limit, const std::string& too_long, std::string* line) {
    for (;;) {
      const std::size_t end = buffer_.find('\n', start_ + scanned_);
      if (end != std::string::npos && end - start_ < limit) {
        const std::size_t stop = end > start_ && buffer_[end - 1] == '\r' ? end - 1 : end;
        line->assign(buffer_, start_, stop - start_);
        consumed_ += end + 1 - start_;
        start_ = end + 1;
        scanned_ = 0;
        return true;
      }
      if (buffer_.size() - start_ >= limit) return Malformed(too_long);
      scanned_ = buffer_.size() - start_;
      if (!Fill()) return false;
    }
  }

  // Straight into *body, past the buffer, so a large body is held once.
  bool ReadBytes(std::size_t count, std::string* body) {
    const std::size_t buffered = std::min(count, buffer_.size() - start_);
    body->append(buffer_, start_, buffered);
    start_ += buffered;
    for (std::size_t left = count - buffered; left > 0;) {
      const std::size_t before = body->size();
      if (!socket_->ReceiveAvailable(std::min(left, kReadBytes), deadline_, body, error_))
        return false;
      if (body->size() == before) return Closed();
      left -= body->size() - before;
    }
    return true;
  }

  bool ReadUntilClose(std::string* body) {
    body->append(buffer_, start_);
    start_ = buffer_.size();
    while (body->size() <= kMaxHttpBodyBytes) {
      const std::size_t before = body->size();
      if (!socket_->ReceiveAvailable(kReadBytes, deadline_, body, error_)) return false;
      if (body->size() == before) return true;
    }
    return Malformed(BodyTooLarge());
  }

  bool Fill() {
    buffer_.erase(0, start_);
    start_ = 0;
    const std::size_t before = buffer_.size();
    if (!socket_->ReceiveAvailable(kReadBytes, deadline_, &buffer_, error_)) return false;
    return buffer_.size() > before || Closed();
  }

  bool Closed() {
    *error_ = ClientError{ErrorKind::kConnectionClosed,
                          "connection closed by " + socket_->peer() + " before a whole reply"};
    return false;
  }

  bool Malformed(const std::string& what) {
    *error_ = ClientError{ErrorKind::kMalformedReply,
                          "malformed reply from " + socket_->peer() + ": " + what};
    return false;
  }

  CBlockingSocket* socket_;
  Clock::time_point deadline_;
  ClientError* error_;
  std::string buffer_;
  std::size_t start_ = 0;     // where the unread bytes of buffer_ begin
  std::size_t scanned_ = 0;   // unread bytes already known to hold no line end
  std::size_t consumed_ = 0;  // bytes of lines read so far
};

}  // namespace

const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& header : headers)
    if (EqualsIgnoringCase(header.first, name)) return &header.second;
  return nullptr;
}

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size());
  for (const char c : bytes) {
    if (IsUnreserved(c)) {
      encoded += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0x0F];
  }
  return encoded;
}

CHttpClient::CHttpClient(std::string host, int port, std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds reply_timeout)
    : host_(std::move(host)),
      port_(port),
      connect_timeout_(connect_timeout),
      reply_timeout_(reply_timeout) {}

bool CHttpClient::Exchange(const HttpRequest& request, HttpResponse* response) {
  error_ = ClientError{};
  const std::string problem = RequestProblem(request, host_);
  if (!problem.empty()) {
    error_ = ClientError{ErrorKind::kBadAddress, "request not sent: " + problem};
    return false;
  }
  CBlockingSocket socket;
  if (!socket.Connect(host_, port_, connect_timeout_, &error_)) return false;
  const Clock::time_point deadline = Clock::now() + reply_timeout_;
  if (!socket.SendAll(WriteRequest(request, host_, port_), deadline, &error_)) return false;
  return ResponseReader(&socket, deadline, &error_).Read(response);
}

}  // namespace regclient
