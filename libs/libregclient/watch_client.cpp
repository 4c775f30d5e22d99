/*
 * Follows a server-sent event stream over one HTTP connection. Open sends the request and checks
 * the head; Read then feeds body pieces to the parser, which may complete several events at once,
 * so they wait in pending_ and leave one per call. A loss is recorded in lost_ and error_ but
 * reported only when pending_ is empty, and it lasts until the next Open.
 */
#include "watch_client.h"

#include <algorithm>
#include <utility>

#include "http_text.h"

namespace regclient {

namespace {

constexpr std::string_view kEventStreamType = "text/event-stream";

// "text/event-stream", perhaps with parameters ("; charset=utf-8").
bool IsEventStream(const HttpResponse& head) {
  const std::string* type = head.Header("Content-Type");
  if (type == nullptr || type->size() < kEventStreamType.size()) return false;
  const std::string_view media = std::string_view(*type).substr(0, kEventStreamType.size());
  // What follows the type must end it: "text/event-streams" leaves "s" here and is refused.
  const std::string_view rest = std::string_view(*type).substr(kEventStreamType.size());
  return EqualsIgnoringCase(media, kEventStreamType) &&
         (rest.empty() || rest.front() == ';' || rest.front() == ' ');
}

}  // namespace

CWatchClient::CWatchClient(std::string host, int port, std::string token,
                           std::chrono::milliseconds connect_timeout,
                           std::chrono::milliseconds reply_timeout,
                           std::chrono::milliseconds silence_limit)
    : http_(host, port, connect_timeout, reply_timeout),
      token_(std::move(token)),
      reply_timeout_(reply_timeout),
      silence_limit_(silence_limit),
      peer_(HostAndPort(host, port)) {}

bool CWatchClient::Open(const WatchRequest& request, HttpResponse* head) {
  // A new parser, so that half an event from an earlier connection cannot run into the first bytes
  // of this one.
  parser_ = CEventStreamParser(kMaxEventBytes, request.comments);
  pending_.clear();
  lost_ = false;
  error_ = ClientError{};
  HttpRequest http;
  http.target =
      request.prefix.empty() ? "/v1/watch" : "/v1/watch?prefix=" + PercentEncode(request.prefix);
  http.bearer_token = token_;
  if (request.last_event_id) http.headers.emplace_back("Last-Event-ID", *request.last_event_id);
  HttpResponse read;
  if (!http_.OpenStream(http, &read, &stream_)) {
    error_ = http_.error();
    return false;
  }
  const bool refused = read.status < 200 || read.status > 299;
  if (!refused && !IsEventStream(read)) {
    error_ = ClientError{ErrorKind::kMalformedReply,
                         "malformed reply from " + peer_ + ": not an event stream"};
    return false;
  }
  // A body cut short is cleared, so the caller sees a whole reason or none; Open still returns
  // true, and the status tells the refusal.
  if (refused && !stream_.ReadToEnd(reply_timeout_, &read.body)) read.body.clear();
  // Silence counts from the head, so a stream that never sends a byte after it is also found lost.
  last_heard_ = Clock::now();
  *head = std::move(read);
  return true;
}

CWatchClient::Next CWatchClient::Read(std::chrono::milliseconds wait, ServerSentEvent* event) {
  // The deadline is fixed once, so pieces that complete no event do not prolong the wait. With a
  // wait of 0 an already queued event is returned, but the connection is not read.
  const Clock::time_point until = Clock::now() + wait;
  while (pending_.empty()) {
    if (lost_) return Next::kLost;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Next::kIdle;
    std::string body;
    const CHttpStream::Piece piece = stream_.Read(left, &body);
    std::vector<ServerSentEvent> events;
    const bool fed = parser_.Feed(body, &events);
    for (ServerSentEvent& complete : events) pending_.push_back(std::move(complete));
    if (!fed) {
      Lose(ErrorKind::kMalformedReply, "malformed reply from " + peer_ + ": an event over " +
                                           std::to_string(kMaxEventBytes) + " bytes");
      // Skips the switch, so the piece's own outcome cannot replace the error just set; the next
      // pass hands over queued events or returns kLost.
      continue;
    }
    switch (piece) {
      case CHttpStream::Piece::kGoesOn:
        last_heard_ = Clock::now();
        break;
      case CHttpStream::Piece::kIdle:
        // last_heard_ outlives the call, so many short waits add up to the limit: with 1 s waits
        // and the default 60000 ms, about sixty idle calls in a row.
        if (Clock::now() - last_heard_ >= silence_limit_)
          return Lose(ErrorKind::kTimeout, "nothing from " + peer_ + " for " +
                                               std::to_string(silence_limit_.count() / 1000) +
                                               " s, not even a keepalive");
        break;
      case CHttpStream::Piece::kEnded:
        // No return here: events completed by the final piece are handed over before kLost.
        Lose(ErrorKind::kConnectionClosed, "connection closed by " + peer_);
        break;
      case CHttpStream::Piece::kFailed:
        Lose(stream_.error().kind, stream_.error().text);
        break;
    }
  }
  *event = std::move(pending_.front());
  pending_.pop_front();
  return Next::kEvent;
}

CWatchClient::Next CWatchClient::Lose(ErrorKind kind, std::string text) {
  lost_ = true;
  error_ = ClientError{kind, std::move(text)};
  return Next::kLost;
}

}  // namespace regclient
