// WatchClient: a client of the change stream for end-to-end tests, on both
// systems: one GET /v1/watch on a connection of its own (the client
// library's blocking socket), its chunked body read as it comes and cut
// into events as text/event-stream writes them.
//
// One thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "blocking_socket.h"

namespace test_support {

struct WatchEvent {
  std::string id;
  std::string name;     // the "event:" field; empty for a comment
  std::string data;     // the "data:" lines, joined by "\n"
  std::string comment;  // the text after ':' of a comment line, its space dropped
};

class WatchClient {
 public:
  // Connects to 127.0.0.1:port and asks for `target` (a path and query)
  // with `extra_headers` (whole lines, "\r\n" each), then waits for the
  // head of the answer. False when no head came; status() tells which one
  // did.
  bool Open(int port, const std::string& target = "/v1/watch",
            const std::string& extra_headers = "",
            std::chrono::milliseconds deadline = std::chrono::seconds(10));
  int status() const { return status_; }
  // The head's header lines as sent.
  const std::string& head() const { return head_; }
  // For an answer that is not a stream: its body, read until the service
  // ends the connection.
  std::string ReadWholeBody(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // The next event or comment, waiting for it until the deadline; false when
  // none came (closed() tells whether the service closed the stream).
  bool Next(WatchEvent* event, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The next event that is not a comment.
  bool NextEvent(WatchEvent* event, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads until the service ends the connection; false at the deadline.
  bool WaitForClose(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool closed() const { return closed_; }
  void Close() { socket_.Close(); }

 private:
  // Reads what arrives before `until`, dechunked into body_. False when
  // nothing came (the stream closed, or the deadline passed).
  bool ReadMore(std::chrono::steady_clock::time_point until);
  // Moves whole chunks of raw_ into body_.
  void Dechunk();
  // Cuts whole events off body_ into events_.
  void CutEvents();

  regclient::CBlockingSocket socket_;
  int status_ = 0;
  std::string head_;
  bool chunked_ = false;
  std::string raw_;   // received and not yet dechunked
  std::string body_;  // dechunked and not yet cut into events
  std::deque<WatchEvent> events_;
  bool closed_ = false;
};

}  // namespace test_support
