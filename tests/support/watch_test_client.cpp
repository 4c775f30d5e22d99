/*
 * Wraps the client library's watch client for tests that read a change stream step by step. Open
 * creates client_ and reads the head; Next then turns one library event into a WatchEvent, and
 * NextEvent and WaitForClose loop over Next against one overall deadline. They share closed_: Open
 * clears it, Next sets it when the stream ends, and from then on Next returns false without
 * reading.
 */
#include "watch_test_client.h"

#include <utility>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// A comment fills just the comment field. Its name stays empty, which lets NextEvent skip it even
// when the comment has no text.
WatchEvent TestEvent(regclient::ServerSentEvent event) {
  WatchEvent test_event;
  if (event.comment) {
    test_event.comment = std::move(event.data);
    return test_event;
  }
  test_event.id = std::move(event.id);
  test_event.name = std::move(event.event);
  test_event.data = std::move(event.data);
  return test_event;
}

}  // namespace

bool WatchClient::Open(int port, regclient::WatchRequest request, const std::string& token,
                       std::chrono::milliseconds deadline) {
  client_ = std::make_unique<regclient::CWatchClient>("127.0.0.1", port, token, deadline, deadline);
  closed_ = false;
  // Replaces whatever the caller set, so that keepalive comments reach Next.
  request.comments = regclient::CEventStreamParser::Comments::kHandedOver;
  return client_->Open(request, &head_);
}

std::string WatchClient::head() const {
  std::string text = std::to_string(head_.status) + " " + head_.reason + "\r\n";
  for (const auto& [name, value] : head_.headers) text += name + ": " + value + "\r\n";
  return text;
}

bool WatchClient::Next(WatchEvent* event, std::chrono::milliseconds deadline) {
  if (client_ == nullptr || closed_) return false;
  regclient::ServerSentEvent read;
  switch (client_->Read(deadline, &read)) {
    case regclient::CWatchClient::Next::kEvent:
      *event = TestEvent(std::move(read));
      return true;
    // Silence until the deadline leaves closed_ false, so the caller may read again.
    case regclient::CWatchClient::Next::kIdle:
      return false;
    case regclient::CWatchClient::Next::kLost:
      break;
  }
  // Any end but silence: the end of the stream, a reset, a cut-off chunk.
  closed_ = client_->error().kind != regclient::ErrorKind::kTimeout;
  return false;
}

bool WatchClient::NextEvent(WatchEvent* event, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    // Recomputed on each pass, so comments do not extend the deadline: if one arrives after 3 of
    // 10 seconds, the next read gets 7.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || !Next(event, left)) return false;
    if (event->comment.empty() && !event->name.empty()) return true;
  }
}

bool WatchClient::WaitForClose(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  WatchEvent event;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Next fails both on a timeout and at the end of the stream; closed_ tells the two apart.
    // Events read on the way are dropped.
    if (left.count() <= 0 || (!Next(&event, left) && !closed_)) return false;
  }
  return true;
}

regclient::WatchRequest Prefixed(const std::string& prefix) {
  regclient::WatchRequest request;
  request.prefix = prefix;
  return request;
}

regclient::WatchRequest Resumed(const std::string& prefix, const std::string& last_event_id) {
  regclient::WatchRequest request = Prefixed(prefix);
  request.last_event_id = last_event_id;
  return request;
}

}  // namespace test_support
