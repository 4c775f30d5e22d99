/*
 * Plays canned responses to clients over loopback, one connection for each, on a thread that the
 * constructors start once the listener is open. That thread accepts the connections in turn and,
 * for each, reads the request, stores it under the mutex and only then writes the response, so a
 * client that has its response can count on the request being there. Destruction wakes a waiting
 * accept, joins the thread and releases the listener last. The free functions at the end build the
 * response texts, whole or framed in chunks.
 */
#include "fake_http_server.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace register_test {

namespace {

using test_support::CloseSocket;
using Socket = test_support::SocketHandle;

using test_support::ReleaseListener;
using test_support::SendNoSignal;
using test_support::WakeAccept;

// The length a request's Content-Length header gives; 0 without one.
std::size_t BodyLength(const std::string& head) {
  std::string lower = head;
  // Only ASCII letters change, byte for byte, so a position found in the copy is also right in
  // head.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // The CRLF in front ties the name to the start of a line, so "X-Content-Length:" does not match.
  // The first header is found too, as the request line's CRLF stands before it.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the text searched for: 2 for CRLF, 14 for the name and 1 for the colon.
  // strtoull skips the blanks after it and stops at the line's CR.
  return static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}

// The headers, and the body a Content-Length announces, so that closing
// leaves nothing unread (which would reset the connection).
std::string ReadRequest(Socket fd) {
  std::string request;
  char bytes[4096];
  std::size_t head_end = std::string::npos;
  // The blank line may arrive split between two reads, so the search covers all that has come and
  // not just the latest bytes.
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
    const int n = static_cast<int>(recv(fd, bytes, sizeof(bytes), 0));
    if (n <= 0) return request;
    request.append(bytes, static_cast<std::size_t>(n));
  }
  // The part passed on keeps the CRLF of the last header. For "POST / HTTP/1.1" and
  // "Content-Length: 5", head_end is 34, the head takes 38 bytes and the whole request 43. Body
  // bytes that came with the head are already counted in request.size().
  const std::size_t whole = head_end + 4 + BodyLength(request.substr(0, head_end + 2));
  while (request.size() < whole) {
    const int n = static_cast<int>(recv(fd, bytes, sizeof(bytes), 0));
    if (n <= 0) break;
    request.append(bytes, static_cast<std::size_t>(n));
  }
  return request;
}

// Stops early when the client has closed.
void SendAll(Socket fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // One send may take only part of the bytes, so each turn goes on from what has been sent.
    const int n = static_cast<int>(SendNoSignal(fd, bytes.data() + sent, bytes.size() - sent));
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Whatever the client still sends is read and dropped; the loop ends when recv returns 0 for a
// closed connection or a negative value for an error.
void WaitForClose(Socket fd) {
  char bytes[256];
  while (recv(fd, bytes, sizeof(bytes), 0) > 0) {
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(std::string response, AfterResponse after)
    : FakeHttpServer(std::vector<std::string>{std::move(response)}, after) {}

// spread_ is set in the initializer list because the thread started below reads it without the
// lock.
FakeHttpServer::FakeHttpServer(std::string response, std::chrono::milliseconds spread)
    : responses_{std::move(response)}, after_(AfterResponse::kClose), spread_(spread) {
  const test_support::LoopbackSocket listener = test_support::OpenLoopbackSocket(1);
  listen_fd_ = listener.handle;
  port_ = listener.port;
  thread_ = std::thread([this] { Serve(); });
}

FakeHttpServer::FakeHttpServer(std::vector<std::string> responses, AfterResponse after)
    : responses_(std::move(responses)), after_(after) {
  const test_support::LoopbackSocket listener = test_support::OpenLoopbackSocket(1);
  listen_fd_ = listener.handle;
  port_ = listener.port;
  // The thread comes last, since Serve uses listen_fd_ and responses_ as soon as it runs.
  thread_ = std::thread([this] { Serve(); });
}

// The join also waits for a connection that is being held open, which ends only when the client
// closes it. A client must therefore be gone, or able to close on another thread, before its
// server is destroyed.
FakeHttpServer::~FakeHttpServer() {
  WakeAccept(listen_fd_);  // the client may never have come
  thread_.join();
  ReleaseListener(listen_fd_);
}

// Returns a copy made under the lock, because the serving thread may append to requests_, and so
// move its strings, at the same time.
std::string FakeHttpServer::request(std::size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < requests_.size() ? requests_[connection] : std::string();
}

void FakeHttpServer::Serve() {
  for (const std::string& response : responses_) {
    const Socket fd = accept(listen_fd_, nullptr, nullptr);
    // Without a connection the remaining responses are given up too, which lets the thread end and
    // the destructor's join return.
    if (fd == test_support::kNoSocket) return;
    ServeOne(fd, response);
  }
}

void FakeHttpServer::ServeOne(Socket fd, const std::string& response) {
  std::string request = ReadRequest(fd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
  }
  if (spread_.count() > 0) {
    // The pauses stand for a slow link; they order nothing.
    const std::size_t piece = (response.size() + kSpreadPieces - 1) / kSpreadPieces;
    // The piece is rounded up, so there are at most 8 and none is empty: 100 bytes go as seven
    // pieces of 13 and one of 9. A short response takes fewer pieces and less time: 9 bytes go as
    // five. A pause follows the last piece too, before the close.
    for (std::size_t at = 0; at < response.size(); at += piece) {
      SendAll(fd, response.substr(at, piece));
      std::this_thread::sleep_for(spread_ / kSpreadPieces);
    }
  } else {
    SendAll(fd, response);
  }
  // An empty response holds the connection even under kClose; closing at once would look to the
  // client like a lost connection and not like silence.
  if (response.empty() || after_ == AfterResponse::kHoldOpen) WaitForClose(fd);
  CloseSocket(fd);
}

std::string HttpReply(int status, const std::string& reason, const std::string& headers,
                      const std::string& body) {
  // The CRLF after headers makes the blank line that ends the head, which is why each line in
  // headers must bring its own.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers + "\r\n" + body;
}

std::string JsonReply(int status, const std::string& reason, const std::string& body) {
  return HttpReply(
      status, reason,
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
      body);
}

// Needs at least one size and no zero among them, as a zero would write the last chunk's mark
// early and never advance. "hello" with {2} becomes chunks of 2, 2 and 1 bytes and then "0" with
// its blank line.
std::string Chunked(const std::string& body, const std::vector<std::size_t>& sizes) {
  std::ostringstream framed;
  for (std::size_t at = 0, turn = 0; at < body.size(); ++turn) {
    const std::size_t size = std::min(sizes[turn % sizes.size()], body.size() - at);
    // Chunk sizes are hexadecimal on the wire, so 10 bytes are announced as "a".
    framed << std::hex << size << "\r\n" << body.substr(at, size) << "\r\n";
    at += size;
  }
  framed << "0\r\n\r\n";
  return framed.str();
}

}  // namespace register_test
