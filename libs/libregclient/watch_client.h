// CWatchClient: follows the admin interface's change stream, GET /v1/watch:
// a snapshot event with every record (under a prefix, if one is given),
// then an event for each change, as server-sent events (event_stream.h),
// for as long as the connection lasts. The stream never ends on its own,
// so any end of it is a lost connection. One connection per Open; it does
// not reconnect by itself, but Open again with the id of the last event
// read resumes where the stream broke off.
//
// A silent service is taken for a lost one: it sends a comment every 15 s
// of silence, so nothing at all for the silence limit (four of those by
// default) means the connection is gone without a word.
//
// Owned by its user; one thread at a time.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "client_error.h"
#include "event_stream.h"
#include "http_client.h"
#include "http_stream.h"

namespace regclient {

constexpr std::chrono::milliseconds kDefaultWatchSilenceLimit{60000};

struct WatchRequest {
  // Only the names starting with it; every name when empty.
  std::string prefix;
  // Sent as Last-Event-ID, to resume after the event of that id: the
  // service then sends the changes since, without a snapshot, or a fresh
  // snapshot first when its history no longer reaches back that far. Not
  // sent when unset.
  std::optional<std::string> last_event_id;
  // kHandedOver: Read hands over the stream's comments too (the service's
  // keepalives), as events marked `comment`.
  CEventStreamParser::Comments comments = CEventStreamParser::Comments::kDropped;
};

class CWatchClient {
 public:
  // An empty token sends no Authorization header. The reply time-out
  // bounds the wait for the response's head only.
  CWatchClient(std::string host, int port, std::string token,
               std::chrono::milliseconds connect_timeout = kDefaultHttpConnectTimeout,
               std::chrono::milliseconds reply_timeout = kDefaultHttpReplyTimeout,
               std::chrono::milliseconds silence_limit = kDefaultWatchSilenceLimit);

  // Asks for the stream that `request` describes, on a new connection
  // (one that an earlier Open made is closed, its unread events dropped).
  // True with the response's head in *head: when its status is 2xx the
  // stream is open for Read; any other status is the service's refusal
  // (401 without the right token), with no stream, its body (the
  // service's reason) in head->body when it comes whole within the reply
  // time-out. False, see error(), when no response came or a 2xx one is
  // not an event stream.
  bool Open(const WatchRequest& request, HttpResponse* head);

  enum class Next {
    kEvent,  // *event holds the next event
    kIdle,   // none came within the wait
    kLost,   // the stream ended, failed or fell silent: see error()
  };

  // Waits up to `wait` for the next event. After kLost every call repeats it.
  Next Read(std::chrono::milliseconds wait, ServerSentEvent* event);

  // Why Open failed or the stream was lost.
  const ClientError& error() const { return error_; }

 private:
  using Clock = std::chrono::steady_clock;

  Next Lose(ErrorKind kind, std::string text);

  CHttpClient http_;
  std::string token_;
  std::chrono::milliseconds reply_timeout_;
  std::chrono::milliseconds silence_limit_;
  std::string peer_;
  CHttpStream stream_;
  CEventStreamParser parser_;
  std::deque<ServerSentEvent> pending_;
  Clock::time_point last_heard_{};
  bool lost_ = false;
  ClientError error_;
};

}  // namespace regclient
