// The change stream's client against a fake admin interface on loopback:
// the request it makes, the events it reads (the keepalives too, when
// asked), a refusal and its reason, each way it ends, and coming back with
// the last id read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_http_server.h"
#include "test_support.h"
#include "watch_client.h"

namespace {

using regclient::CWatchClient;
using regclient::ErrorKind;
using regclient::HttpResponse;
using regclient::ServerSentEvent;
using register_test::Chunked;
using register_test::FakeHttpServer;
using register_test::HttpReply;

// Scripts a fake HTTP server with ready-made reply bytes, opens a CWatchClient on its port and
// checks what comes out. Open sends the request and fills an HttpResponse head; once it succeeds,
// Read fills one ServerSentEvent per call and tells an event, an idle wait and a lost stream
// apart. After a failure, client.error() gives the kind and text. A client whose stream is lost
// can be opened again, and the server keeps the requests it received for checking afterwards.
constexpr std::chrono::milliseconds kTimeout{5000};
constexpr std::chrono::milliseconds kWait{2000};

// Sets the prefix alone; the fields left at their defaults give a request without Last-Event-ID
// and a stream whose comments are dropped.
regclient::WatchRequest Watching(const std::string& prefix) {
  regclient::WatchRequest request;
  request.prefix = prefix;
  return request;
}

// `events` must already be framed as chunks. An empty string gives a head with no chunk after it,
// not even the final one, which is enough for a test that stops at Open.
std::string StreamReply(const std::string& events, const std::string& type = "text/event-stream") {
  return HttpReply(200, "OK", "Content-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n",
                   events);
}

TEST(WatchClient, ReadsTheEventsThenLosesTheStreamWhenItCloses) {
  const std::string events =
      "id: 42\nevent: snapshot\ndata: {\"revision\":42,\"servers\":[]}\n\n"
      ": keepalive\n\n"
      "id: 43\nevent: put\ndata: {\"server\":\"eu/1\"}\n\n"
      "id: 44\nevent: delete\ndata: {\"server\":\"eu/1\"}\n\n";
  // The first cut comes after nine bytes, `id: 42\nev`, inside the word `event`, so the client has
  // to join chunks before it can split lines.
  FakeHttpServer server(StreamReply(Chunked(events, {9, 30})));
  CWatchClient client("127.0.0.1", server.port(), "t0k3n", kTimeout, kTimeout);
  HttpResponse head;
  ASSERT_TRUE(client.Open(Watching("eu/"), &head)) << client.error().text;
  EXPECT_EQ(head.status, 200);

  // The keepalive between 42 and 43 has no entry here: by default Read passes over it.
  const std::vector<std::string> expected = {"42 snapshot {\"revision\":42,\"servers\":[]}",
                                             "43 put {\"server\":\"eu/1\"}",
                                             "44 delete {\"server\":\"eu/1\"}"};
  for (const std::string& line : expected) {
    ServerSentEvent event;
    ASSERT_TRUE(client.Read(kWait, &event) == CWatchClient::Next::kEvent) << client.error().text;
    EXPECT_EQ(event.id + " " + event.event + " " + event.data, line);
  }
  // The reply ends with a proper final chunk, yet Read reports kLost rather than a normal end.
  ServerSentEvent event;
  EXPECT_TRUE(client.Read(kWait, &event) == CWatchClient::Next::kLost);
  EXPECT_EQ(client.error().kind, ErrorKind::kConnectionClosed);
  EXPECT_EQ(client.error().text, "connection closed by 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(client.Read(kWait, &event) == CWatchClient::Next::kLost) << "it stays lost";

  const std::string request = server.request();
  EXPECT_EQ(request.rfind("GET /v1/watch?prefix=eu%2F HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer t0k3n\r\n"), std::string::npos) << request;
}

// Open returns true for a refusal too: 401 and 503 come back with their status in the head. It
// returns false when a 200 is not an event stream, or when no connection is made.
TEST(WatchClient, OpensOnlyAnEventStream) {
  struct Case {
    const char* label;
    std::string reply;
    bool opened;
    int status;        // when opened
    std::string body;  // when opened
    ErrorKind kind;    // when not
  };
  const std::string reason = "{\"error\":\"no room for another watcher\"}\n";
  // The reason that is cut short promises 100 bytes and delivers 40, and the body then stays empty
  // instead of holding the part that came. The longer type differs from the right one by a final
  // `s`, so comparing only the start of the header value would let it through.
  const std::vector<Case> cases = {
      {"with a charset", StreamReply("", "text/event-stream; charset=utf-8"), true, 200, "",
       ErrorKind::kNone},
      {"a refused token", HttpReply(401, "Unauthorized", "Content-Length: 0\r\n", ""), true, 401,
       "", ErrorKind::kNone},
      {"a refusal with its reason",
       HttpReply(503, "Service Unavailable", "Transfer-Encoding: chunked\r\n",
                 Chunked(reason, {5})),
       true, 503, reason, ErrorKind::kNone},
      {"a refusal whose reason is cut short",
       HttpReply(503, "Service Unavailable", "Content-Length: 100\r\n", reason), true, 503, "",
       ErrorKind::kNone},
      {"not an event stream", StreamReply("", "application/json"), false, 0, "",
       ErrorKind::kMalformedReply},
      {"a longer type", StreamReply("", "text/event-streams"), false, 0, "",
       ErrorKind::kMalformedReply},
      {"no type", HttpReply(200, "OK", "Content-Length: 0\r\n", ""), false, 0, "",
       ErrorKind::kMalformedReply},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    FakeHttpServer server(row.reply);
    CWatchClient client("127.0.0.1", server.port(), "", kTimeout, kTimeout);
    HttpResponse head;
    ASSERT_EQ(client.Open(Watching(""), &head), row.opened) << client.error().text;
    if (row.opened) {
      EXPECT_EQ(head.status, row.status);
      EXPECT_EQ(head.body, row.body);
      // An empty prefix drops the query altogether, rather than sending `prefix=` with no value.
      EXPECT_EQ(server.request().rfind("GET /v1/watch HTTP/1.1\r\n", 0), 0u) << server.request();
    } else {
      EXPECT_EQ(client.error().kind, row.kind) << client.error().text;
    }
  }

  CWatchClient nobody("127.0.0.1", test_support::FreePort(), "", kTimeout, kTimeout);
  HttpResponse head;
  EXPECT_FALSE(nobody.Open(Watching(""), &head));
  EXPECT_EQ(nobody.error().kind, ErrorKind::kConnectionRefused) << nobody.error().text;
}

// Coming back after a lost stream: the same client, a new connection with
// the last id read, and only what the new stream says.
TEST(WatchClient, ResumesOnANewConnectionWithTheLastIdRead) {
  // The third event lacks the blank line that ends an event, so it must not be handed over,
  // although its id line came through whole.
  const std::string first =
      "id: 42\nevent: snapshot\ndata: {\"revision\":42,\"servers\":[]}\n\n"
      "id: 43\nevent: put\ndata: {\"server\":\"a\"}\n\n"
      "id: 44\nevent: put\ndata: {\"ser";  // cut off in the middle of an event
  const std::string second = "id: 44\nevent: delete\ndata: {\"server\":\"a\"}\n\n";
  // The final chunk is five bytes, `0\r\n\r\n`. Cutting it off and holding the connection open
  // leaves the second stream alive but quiet, which the kIdle check at the end depends on.
  const std::string unended = StreamReply(Chunked(second, {100}));
  FakeHttpServer server(
      std::vector<std::string>{StreamReply(Chunked(first, {50})),
                               unended.substr(0, unended.size() - std::string("0\r\n\r\n").size())},
      FakeHttpServer::AfterResponse::kHoldOpen);
  CWatchClient client("127.0.0.1", server.port(), "", kTimeout, kTimeout);
  HttpResponse head;
  ASSERT_TRUE(client.Open(Watching("a"), &head)) << client.error().text;
  std::string last_id;
  ServerSentEvent event;
  std::vector<std::string> read;
  while (client.Read(kWait, &event) == CWatchClient::Next::kEvent) {
    read.push_back(event.id + " " + event.event);
    // Taken from complete events only, so it stops at 43; resuming from 44 would skip the change
    // that was cut off.
    last_id = event.id;
  }
  EXPECT_EQ(client.error().kind, ErrorKind::kConnectionClosed) << client.error().text;

  regclient::WatchRequest resume = Watching("a");
  resume.last_event_id = last_id;
  ASSERT_TRUE(client.Open(resume, &head)) << client.error().text;
  ASSERT_TRUE(client.Read(kWait, &event) == CWatchClient::Next::kEvent) << client.error().text;
  read.push_back(event.id + " " + event.event);
  // There is one entry for 44, the new stream's delete. Bytes of the half-read put left in the
  // parser would run into the new stream's first lines.
  const std::vector<std::string> expected = {"42 snapshot", "43 put", "44 delete"};
  EXPECT_EQ(read, expected);
  EXPECT_TRUE(client.Read(std::chrono::milliseconds(100), &event) == CWatchClient::Next::kIdle)
      << "nothing is left of the first stream";

  EXPECT_EQ(server.request(0).find("Last-Event-ID"), std::string::npos) << server.request(0);
  EXPECT_EQ(server.request(1).rfind("GET /v1/watch?prefix=a HTTP/1.1\r\n", 0), 0u)
      << server.request(1);
  EXPECT_NE(server.request(1).find("\r\nLast-Event-ID: 43\r\n"), std::string::npos)
      << server.request(1);
}

TEST(WatchClient, HandsOverTheKeepalivesWhenAsked) {
  const std::string events =
      "id: 1\nevent: put\ndata: {}\n\n"
      ": keepalive\n\n"
      "id: 2\nevent: put\ndata: {}\n\n";
  struct Case {
    const char* label;
    regclient::CEventStreamParser::Comments comments;
    std::vector<std::string> read;
  };
  // A comment arrives as an event with `comment` set and the text after the colon and space in
  // `data`.
  const std::vector<Case> cases = {
      {"dropped", regclient::CEventStreamParser::Comments::kDropped, {"1 put {}", "2 put {}"}},
      {"handed over",
       regclient::CEventStreamParser::Comments::kHandedOver,
       {"1 put {}", "comment keepalive", "2 put {}"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    FakeHttpServer server(StreamReply(Chunked(events, {7})));
    CWatchClient client("127.0.0.1", server.port(), "", kTimeout, kTimeout);
    regclient::WatchRequest request;
    request.comments = row.comments;
    HttpResponse head;
    ASSERT_TRUE(client.Open(request, &head)) << client.error().text;
    std::vector<std::string> read;
    ServerSentEvent event;
    while (client.Read(kWait, &event) == CWatchClient::Next::kEvent)
      read.push_back(event.comment ? "comment " + event.data
                                   : event.id + " " + event.event + " " + event.data);
    EXPECT_EQ(read, row.read);
  }
}

// The service comments every 15 s of silence; a stream with nothing at all
// for the silence limit is taken for lost, not waited on for ever.
TEST(WatchClient, AStreamSilentPastTheLimitIsLost) {
  constexpr std::chrono::milliseconds kSilence{300};
  const std::string event = "id: 1\nevent: put\ndata: {}\n\n";
  // Without its final chunk the reply has no end, so it is left to the silence limit to end the
  // stream.
  const std::string unended = StreamReply(Chunked(event, {100}));
  FakeHttpServer server(unended.substr(0, unended.size() - std::string("0\r\n\r\n").size()),
                        FakeHttpServer::AfterResponse::kHoldOpen);
  CWatchClient client("127.0.0.1", server.port(), "", kTimeout, kTimeout, kSilence);
  HttpResponse head;
  ASSERT_TRUE(client.Open(Watching(""), &head)) << client.error().text;
  const auto opened = std::chrono::steady_clock::now();
  ServerSentEvent read;
  CWatchClient::Next next = CWatchClient::Next::kIdle;
  int events = 0;
  while (next != CWatchClient::Next::kLost &&
         std::chrono::steady_clock::now() - opened < std::chrono::seconds(10)) {
    // Each wait is much shorter than the limit: about six idle reads of 50 ms make up 300 ms. The
    // silence has to add up across calls; counted afresh in each Read, it would not reach the
    // limit and the loop would run its full ten seconds.
    next = client.Read(std::chrono::milliseconds(50), &read);
    if (next == CWatchClient::Next::kEvent) ++events;
  }
  const auto silent_for = std::chrono::steady_clock::now() - opened;
  EXPECT_EQ(events, 1);
  ASSERT_TRUE(next == CWatchClient::Next::kLost);
  EXPECT_EQ(client.error().kind, ErrorKind::kTimeout) << client.error().text;
  EXPECT_GE(silent_for, kSilence);
}

}  // namespace
