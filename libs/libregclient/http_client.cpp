#include "http_client.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "blocking_socket.h"
#include "http_response_reader.h"
#include "http_stream.h"
#include "http_text.h"

namespace regclient {

namespace {

using Clock = std::chrono::steady_clock;

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Printable ASCII without spaces: what a request line or a header value can
// carry without being cut or extended by it.
bool IsVisibleText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7F'; });
}

// Printable ASCII, blanks included: what a header value can carry.
bool IsFieldText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= ' ' && c < '\x7F'); });
}

// The headers the client writes itself or that would frame a body.
bool IsReservedHeader(std::string_view name) {
  for (const char* reserved : {"Host", "Connection", "Content-Length", "Transfer-Encoding"})
    if (EqualsIgnoringCase(name, reserved)) return true;
  return false;
}

// Why a further header line (name, value) cannot be sent, or empty.
std::string HeaderProblem(const std::pair<std::string, std::string>& header) {
  const std::string& name = header.first;
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
    return "a header name that is not a token";
  if (IsReservedHeader(name)) return "the header " + name + " is not the caller's to send";
  if (!IsFieldText(header.second))
    return "the value of " + name + " holds a byte that is not printable ASCII";
  return {};
}

// Why `request` cannot be sent to `host`, or empty. Never quotes the token
// or a header's value.
std::string RequestProblem(const HttpRequest& request, const std::string& host) {
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(),
                                             [](char c) { return c >= 'A' && c <= 'Z'; }))
    return "the method is not a word of capitals";
  if (request.target.empty() || request.target[0] != '/' || !IsVisibleText(request.target))
    return "the target is not a percent-encoded path";
  if (!IsVisibleText(request.bearer_token))
    return "the token holds a space or a byte that is not printable ASCII";
  if (!IsVisibleText(host)) return "the host name holds a space or a byte that is not printable";
  for (const auto& header : request.headers) {
    std::string problem = HeaderProblem(header);
    if (!problem.empty()) return problem;
  }
  return {};
}

std::string WriteRequest(const HttpRequest& request, const std::string& host, int port) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  text += "Host: " + HostAndPort(host, port) + "\r\n";
  if (!request.bearer_token.empty())
    text += "Authorization: Bearer " + request.bearer_token + "\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  if (!request.body.empty() || request.method == "POST")
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += request.body;
  return text;
}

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

std::string HostAndPort(const std::string& host, int port) {
  const std::string name = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return name + ":" + std::to_string(port);
}

CHttpClient::CHttpClient(std::string host, int port, std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds reply_timeout)
    : host_(std::move(host)),
      port_(port),
      connect_timeout_(connect_timeout),
      reply_timeout_(reply_timeout) {}

bool CHttpClient::Exchange(const HttpRequest& request, HttpResponse* response) {
  error_ = ClientError{};
  CBlockingSocket socket;
  const Clock::time_point deadline = Clock::now() + reply_timeout_;
  if (!Send(request, &socket, deadline, &error_)) return false;
  HttpResponseReader reader(&socket, &error_);
  HttpResponse read;
  if (!reader.ReadHead(deadline, &read)) return false;
  // Each piece that arrives renews the wait: a long answer that keeps
  // coming is read to its end, one that stops is given up.
  for (;;) {
    switch (reader.ReadPiece(Clock::now() + reply_timeout_, &read.body)) {
      case HttpResponseReader::Piece::kGoesOn:
        continue;
      case HttpResponseReader::Piece::kEnded:
        *response = std::move(read);
        return true;
      case HttpResponseReader::Piece::kIdle:
        break;
      case HttpResponseReader::Piece::kFailed:
        // The head said 200 or the like: the caller must not mistake what
        // came for the whole answer.
        if (error_.kind == ErrorKind::kConnectionClosed)
          error_.text += ": the answer was cut short";
        break;
    }
    return false;
  }
}

bool CHttpClient::OpenStream(const HttpRequest& request, HttpResponse* head, CHttpStream* stream) {
  error_ = ClientError{};
  auto socket = std::make_unique<CBlockingSocket>();
  const Clock::time_point deadline = Clock::now() + reply_timeout_;
  // The reader reports to the stream, which keeps it; a failure before the
  // body is this exchange's too, and leaves the stream failed.
  stream->error_ = ClientError{};
  auto reader = std::make_unique<HttpResponseReader>(socket.get(), &stream->error_);
  HttpResponse read;
  if (!Send(request, socket.get(), deadline, &stream->error_) ||
      !reader->ReadHead(deadline, &read)) {
    error_ = stream->error_;
    stream->Begin(nullptr, nullptr);
    return false;
  }
  *head = std::move(read);
  stream->Begin(std::move(socket), std::move(reader));
  return true;
}

// The connect time-out counts for the connection, the deadline for the
// request's bytes.
bool CHttpClient::Send(const HttpRequest& request, CBlockingSocket* socket,
                       Clock::time_point deadline, ClientError* error) const {
  const std::string problem = RequestProblem(request, host_);
  if (!problem.empty()) {
    *error = ClientError{ErrorKind::kBadAddress, "request not sent: " + problem};
    return false;
  }
  return socket->Connect(host_, port_, connect_timeout_, error) &&
         socket->SendAll(WriteRequest(request, host_, port_), deadline, error);
}

}  // namespace regclient
