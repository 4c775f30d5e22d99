// Raw HTTP over loopback for the admin interface's end-to-end tests: a
// client connection written here so that it can send what no client
// library would (a header a byte at a time, shapes that are not HTTP), and
// a reader of one whole response.
//
// Linux only, like the tests that use it; one thread at a time per object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "http_body_decoder.h"

namespace admin_e2e {

constexpr auto kDeadline = std::chrono::seconds(30);

// One HTTP/1.1 client connection on loopback, written here so that it can
// send what no client library would.
class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection() { Close(); }
  HttpConnection(HttpConnection&& other) noexcept
      : fd_(other.fd_), received_(std::move(other.received_)) {
    other.fd_ = -1;
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // A positive `receive_buffer_bytes` shrinks the socket's receive buffer
  // first, so that what the client reads paces the service.
  bool Connect(int port, int receive_buffer_bytes = 0) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && receive_buffer_bytes > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof(receive_buffer_bytes));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
  }
  // False when the service stopped taking the bytes (it may have closed).
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the service ends the connection; false at the deadline.
  bool ReadUntilClosed(std::chrono::milliseconds deadline = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    char chunk[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return true;  // an end or a reset
      received_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads at most `most` bytes, waiting `wait` at most for the first; false
  // once the service has ended the connection.
  bool ReadSome(size_t most, std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
    std::string chunk(most, '\0');
    const ssize_t n = recv(fd_, &chunk[0], most, 0);
    if (n <= 0) return false;
    received_.append(chunk, 0, static_cast<size_t>(n));
    return true;
  }
  const std::string& received() const { return received_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

struct HttpReply {
  int status = 0;                              // 0: no whole response
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A whole chunked body, decoded as the client library decodes one.
inline bool Dechunk(const std::string& chunked, std::string* body) {
  regclient::HttpBodyDecoder decoder(regclient::BodyFraming::kChunked);
  return decoder.Feed(chunked, body) == regclient::HttpBodyDecoder::Status::kDone;
}

inline HttpReply ParseReply(const std::string& bytes) {
  HttpReply reply;
  const size_t head_end = bytes.find("\r\n\r\n");
  if (bytes.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return reply;
  size_t line = bytes.find("\r\n") + 2;
  while (line < head_end) {
    const size_t end = bytes.find("\r\n", line);
    const std::string header = bytes.substr(line, end - line);
    const size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
    line = end + 2;
  }
  const std::string rest = bytes.substr(head_end + 4);
  if (reply.headers["transfer-encoding"] == "chunked") {
    if (!Dechunk(rest, &reply.body)) return reply;
  } else {
    reply.body = rest.substr(0, std::stoul("0" + reply.headers["content-length"]));
  }
  reply.status = std::stoi(bytes.substr(9, 3));
  return reply;
}

// One request on a connection of its own, answered in full before it ends.
inline HttpReply Request(int port, const std::string& method, const std::string& target,
                         const std::string& extra_headers = "") {
  HttpConnection connection;
  if (!connection.Connect(port)) return HttpReply();
  connection.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                  extra_headers + "\r\n");
  if (!connection.ReadUntilClosed()) return HttpReply();
  return ParseReply(connection.received());
}

// A header of the reply by its lower-case name; empty when absent.
}  // namespace admin_e2e
