// WatchClient: the change stream as the end-to-end tests read it, on both
// systems: the client library's CWatchClient (its chunked body read by
// CHttpStream, its events cut by CEventStreamParser) on 127.0.0.1, the
// keepalive comments handed over among the events, and an answer that is
// no stream kept with its body.
//
// One thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http_client.h"
#include "watch_client.h"

namespace test_support {

struct WatchEvent {
  std::string id;
  std::string name;     // the "event:" field; empty for a comment
  std::string data;     // the "data:" lines, joined by "\n"
  std::string comment;  // the text after ':' of a comment line, its space dropped
};

class WatchClient {
 public:
  // Connects to 127.0.0.1:port and asks for the stream of `request` (its
  // comments always handed over), with `token` as the bearer token when it
  // is not empty, then waits for the head of the answer, and for a refusal
  // its body too. False when no head came; status() tells which one did.
  bool Open(int port, regclient::WatchRequest request = {}, const std::string& token = "",
            std::chrono::milliseconds deadline = std::chrono::seconds(10));
  int status() const { return head_.status; }
  // The head as the library read it: the status and the reason on the
  // first line, then each header line, "\r\n" after each.
  std::string head() const;
  // For an answer that is not a stream: its body.
  const std::string& ReadWholeBody() const { return head_.body; }

  // The next event or comment, waiting for it until the deadline; false when
  // none came (closed() tells whether the service closed the stream).
  bool Next(WatchEvent* event, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The next event that is not a comment.
  bool NextEvent(WatchEvent* event, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads until the service ends the connection; false at the deadline.
  bool WaitForClose(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool closed() const { return closed_; }
  void Close() { client_.reset(); }

 private:
  std::unique_ptr<regclient::CWatchClient> client_;
  regclient::HttpResponse head_;
  bool closed_ = false;
};

// The prefix's stream, for Open.
regclient::WatchRequest Prefixed(const std::string& prefix);
// The prefix's stream resumed after `last_event_id`, sent as it is.
regclient::WatchRequest Resumed(const std::string& prefix, const std::string& last_event_id);

}  // namespace test_support
