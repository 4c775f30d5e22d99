// Streams of the HTTP server, over loopback with a plain-socket client:
// a reply without an end that outlives the idle time-out while its client
// is silent, ends when the client goes (its owner told once) or when its
// owner closes it, counts apart from the connection cap, is bounded in
// number, gives up a client whose output stops moving, and goes with the
// server (the sanitized build checks that nothing is left behind). A paced
// answer is written piece by piece as its queue drains, and ends with its
// final chunk on a connection that goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/http_server.h"
#include "network_test_util.h"

namespace {

using network_test::ClientReader;
using network_test::CloseClient;
using network_test::Pass;
using network_test::PassAndRead;
using test_support::PumpUntil;

const char kWatch[] = "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n";
const char kAnswer[] = "GET /answer HTTP/1.1\r\nHost: t\r\n\r\n";
const char kPlain[] = "GET /plain HTTP/1.1\r\nHost: t\r\n\r\n";
const char kFinalChunk[] = "\r\n0\r\n\r\n";

// A server whose callback answers /stream with an endless stream and
// /answer with an answer stream (or 503 when no stream can begin), and
// anything else with 200 "plain". An answer stream is paced: each drained
// call sends the next of `pieces` pieces of `piece_bytes` (piece i is
// filled with 'a' + i % 26), and the one after the last ends it.
struct StreamSite {
  explicit StreamSite(const HttpLimits& limits = HttpLimits())
      : server(std::make_unique<CHttpServer>(&engine, limits)) {
    std::string error;
    listening = server->Listen("127.0.0.1", 0, &OnRequest, this, &error);
  }

  static void OnRequest(void* owner, CHttpRequest* request) {
    auto* self = static_cast<StreamSite*>(owner);
    const std::string path = request->raw_path();
    if (path != "/stream" && path != "/answer") {
      request->Reply(200, "text/plain", "plain");
      return;
    }
    const bool answer = path == "/answer";
    self->in_call = true;
    const int id =
        request->BeginStream(200, "text/event-stream", &OnClosed, answer ? &OnDrained : nullptr,
                             self, answer ? HttpStreamKind::kAnswer : HttpStreamKind::kEndless);
    if (id == 0) {
      request->Reply(503, "text/plain", "full");
      self->in_call = false;
      return;
    }
    self->streams.push_back(id);
    if (!answer) self->server->SendOnStream(id, "opened\n");
    self->in_call = false;
  }
  static void OnClosed(void* owner, int stream_id) {
    static_cast<StreamSite*>(owner)->closed.push_back(stream_id);
  }
  static void OnDrained(void* owner, int stream_id) {
    auto* self = static_cast<StreamSite*>(owner);
    if (self->in_call) ++self->reentered;
    const size_t queued = self->server->StreamQueuedBytes(stream_id);
    if (queued > self->most_queued_when_drained) self->most_queued_when_drained = queued;
    int& sent = self->pieces_sent[stream_id];
    ++self->drained_calls;
    if (self->hold_back) return;
    self->in_call = true;
    if (sent < self->pieces) {
      self->server->SendOnStream(
          stream_id, std::string(self->piece_bytes, static_cast<char>('a' + sent % 26)));
      ++sent;
    } else {
      self->server->EndStream(stream_id);
      self->ended.push_back(stream_id);
    }
    self->in_call = false;
  }

  // Connects a client that asks for a stream and pumps until it is open.
  int OpenStream() {
    const size_t before = streams.size();
    const int client = network_test::ConnectClient("127.0.0.1", server->port());
    if (client < 0 || !network_test::SendAll(client, kWatch)) return -1;
    if (!PumpUntil(Pass(engine), [&] { return streams.size() > before; })) return -1;
    return client;
  }

  // Connects a client that asks for `request` and pumps until its stream
  // is open; the client socket, or -1.
  int Open(const char* request) {
    const size_t before = streams.size();
    const int client = network_test::ConnectClient("127.0.0.1", server->port());
    if (client < 0 || !network_test::SendAll(client, request)) return -1;
    if (!PumpUntil(Pass(engine), [&] { return streams.size() > before; })) return -1;
    return client;
  }

  CNetWork engine;
  std::unique_ptr<CHttpServer> server;
  bool listening = false;
  std::vector<int> streams;  // ids, in the order begun
  std::vector<int> closed;   // ids the closed callback named
  std::vector<int> ended;    // answer streams ended after their last piece
  int pieces = 4;
  size_t piece_bytes = 1 << 20;
  bool hold_back = false;  // drained calls send nothing
  std::map<int, int> pieces_sent;
  int drained_calls = 0;
  bool in_call = false;  // inside a call of the owner's into the server
  int reentered = 0;     // drained calls made from inside one
  size_t most_queued_when_drained = 0;
};

// The body of a chunked reply: its chunks' bytes joined; false when the
// framing is broken or the final chunk has not come.
bool Dechunk(const std::string& reply, std::string* body) {
  size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return false;
  at += 4;
  body->clear();
  while (true) {
    const size_t line_end = reply.find("\r\n", at);
    if (line_end == std::string::npos) return false;
    const size_t size = std::stoul(reply.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (size == 0) return reply.compare(at, 2, "\r\n") == 0;
    if (reply.size() < at + size + 2) return false;
    body->append(reply, at, size);
    at += size + 2;
  }
}

// Pumps until `reader` has received `text`, or the deadline.
bool Receives(StreamSite& site, ClientReader& reader, const std::string& text,
              std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  return PumpUntil(
      PassAndRead(site.engine, reader),
      [&] { return reader.bytes.find(text) != std::string::npos; }, deadline);
}

TEST(NetworkHttpStream, AStreamOutlivesTheIdleTimeOutWhileItsClientIsSilent) {
  HttpLimits limits;
  limits.idle_timeout_seconds = 1;
  StreamSite site(limits);
  ASSERT_TRUE(site.listening);
  const int client = site.OpenStream();
  ASSERT_GE(client, 0);
  ClientReader reader(client);
  ASSERT_TRUE(Receives(site, reader, "opened\n"));
  EXPECT_NE(reader.bytes.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(reader.bytes.find("Content-Type: text/event-stream\r\n"), std::string::npos);

  // Three idle time-outs of silence from the client.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  PumpUntil(
      PassAndRead(site.engine, reader), [&] { return reader.eof; },
      std::chrono::milliseconds(3000));
  EXPECT_GE(std::chrono::steady_clock::now(), until - std::chrono::milliseconds(50));
  EXPECT_FALSE(reader.eof);
  EXPECT_TRUE(site.server->SendOnStream(site.streams[0], "later\n"));
  EXPECT_TRUE(Receives(site, reader, "later\n"));
  EXPECT_TRUE(site.closed.empty());
  EXPECT_EQ(site.server->streams(), 1);
  CloseClient(client);
}

TEST(NetworkHttpStream, AClientThatGoesEndsItsStreamAndItsOwnerIsToldOnce) {
  StreamSite site;
  ASSERT_TRUE(site.listening);
  const int client = site.OpenStream();
  ASSERT_GE(client, 0);
  const int id = site.streams[0];
  CloseClient(client);
  ASSERT_TRUE(PumpUntil(Pass(site.engine), [&] { return !site.closed.empty(); }));
  EXPECT_EQ(site.closed, std::vector<int>{id});
  EXPECT_EQ(site.server->streams(), 0);
  EXPECT_EQ(site.server->connections(), 0);
  EXPECT_FALSE(site.server->SendOnStream(id, "gone\n"));
  EXPECT_EQ(site.server->StreamQueuedBytes(id), 0u);
  site.server->CloseStream(id);  // nothing to close
  PumpUntil(
      Pass(site.engine), [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(site.closed.size(), 1u);
}

TEST(NetworkHttpStream, CloseStreamDropsWhatIsQueuedAndClosesTheConnection) {
  StreamSite site;
  ASSERT_TRUE(site.listening);
  const int client = site.OpenStream();
  ASSERT_GE(client, 0);
  ClientReader reader(client);
  ASSERT_TRUE(Receives(site, reader, "opened\n"));
  site.server->CloseStream(site.streams[0]);
  EXPECT_EQ(site.server->streams(), 0);
  ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, reader), [&] { return reader.eof; }));
  EXPECT_EQ(site.server->connections(), 0);
  EXPECT_TRUE(site.closed.empty()) << "the owner asked: nobody is told";
  std::string body;
  EXPECT_FALSE(Dechunk(reader.bytes, &body)) << "a cut stream has no final chunk";
  EXPECT_EQ(reader.bytes.find(kFinalChunk), std::string::npos);
  CloseClient(client);
}

// Four 1 MiB pieces, each sent when the queue has drained: the client gets
// them whole and in order, then the final chunk; no drained call came from
// inside the owner's own calls, nor with more than the low mark queued.
TEST(NetworkHttpStream, APacedAnswerIsSentAsItsQueueDrainsAndEndsWithItsFinalChunk) {
  StreamSite site;
  ASSERT_TRUE(site.listening);
  const int client = site.Open(kAnswer);
  ASSERT_GE(client, 0);
  ClientReader reader(client);
  ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, reader), [&] {
    return reader.bytes.size() > 4 * site.piece_bytes &&
           reader.bytes.find(kFinalChunk) != std::string::npos;
  }));
  std::string body;
  ASSERT_TRUE(Dechunk(reader.bytes, &body)) << reader.bytes.substr(0, 200);
  std::string expected;
  for (int i = 0; i < site.pieces; ++i) expected += std::string(site.piece_bytes, 'a' + i);
  EXPECT_TRUE(body == expected) << "body of " << body.size() << " bytes";
  EXPECT_EQ(site.drained_calls, site.pieces + 1);
  EXPECT_EQ(site.reentered, 0);
  EXPECT_LE(site.most_queued_when_drained, kStreamLowMarkBytes);
  EXPECT_EQ(site.ended, std::vector<int>{site.streams[0]});
  EXPECT_TRUE(site.closed.empty()) << "an ended stream's owner is not told of its end";
  EXPECT_EQ(site.server->streams(), 0);
  EXPECT_FALSE(site.server->SendOnStream(site.streams[0], "late")) << "the id names nothing";

  // The connection serves the next request.
  ASSERT_TRUE(network_test::SendAll(client, kPlain));
  const size_t before = reader.bytes.size();
  ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, reader),
                        [&] { return reader.bytes.find("plain", before) != std::string::npos; }));
  EXPECT_EQ(reader.bytes.compare(before, 15, "HTTP/1.1 200 OK"), 0) << reader.bytes.substr(before);
  EXPECT_FALSE(reader.eof);
  EXPECT_EQ(site.server->connections(), 1);
  CloseClient(client);
}

// A stream begins with one drained call though nothing was sent; an owner
// that then sends nothing is not called again, however long the loop runs.
TEST(NetworkHttpStream, AnOwnerThatSendsNothingIsCalledOnceAtTheStart) {
  StreamSite site;
  ASSERT_TRUE(site.listening);
  site.hold_back = true;
  const int client = site.Open(kAnswer);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(PumpUntil(Pass(site.engine), [&] { return site.drained_calls > 0; }));
  EXPECT_EQ(site.reentered, 0) << "not from inside BeginStream";
  PumpUntil(
      Pass(site.engine), [&] { return site.drained_calls > 1; }, std::chrono::milliseconds(300));
  EXPECT_EQ(site.drained_calls, 1);

  // A send arms it again.
  site.server->SendOnStream(site.streams[0], "more");
  ASSERT_TRUE(PumpUntil(Pass(site.engine), [&] { return site.drained_calls == 2; }));
  EXPECT_EQ(site.reentered, 0);
  CloseClient(client);
}

// An answer stream is an ordinary request written in pieces: max_streams
// does not refuse it, and it keeps its connection's place among
// max_connections, so a new connection past that cap is closed unserved.
TEST(NetworkHttpStream, AnAnswerStreamCountsAsAnOrdinaryConnection) {
  HttpLimits limits;
  limits.max_connections = 1;
  limits.max_streams = 1;
  StreamSite site(limits);
  ASSERT_TRUE(site.listening);
  site.hold_back = true;
  const int watcher = site.Open(kWatch);
  ASSERT_GE(watcher, 0);
  const int lister = site.Open(kAnswer);
  ASSERT_GE(lister, 0) << "past max_streams, an answer still begins";
  EXPECT_EQ(site.server->streams(), 2);

  const int refused = network_test::ConnectClient("127.0.0.1", site.server->port());
  ASSERT_GE(refused, 0);
  network_test::SendAll(refused, kPlain);
  ClientReader refusal(refused);
  ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, refusal), [&] { return refusal.eof; }));
  EXPECT_EQ(refusal.bytes, "") << "the answer stream holds the one ordinary place";
  CloseClient(refused);

  site.server->EndStream(site.streams[1]);
  CloseClient(lister);
  ASSERT_TRUE(PumpUntil(Pass(site.engine), [&] { return site.server->connections() == 1; }));
  const int served = network_test::ConnectClient("127.0.0.1", site.server->port());
  ASSERT_GE(served, 0);
  ASSERT_TRUE(network_test::SendAll(served, kPlain));
  ClientReader reply(served);
  EXPECT_TRUE(Receives(site, reply, "plain"));
  CloseClient(served);
  CloseClient(watcher);
}

TEST(NetworkHttpStream, StreamsAreBoundedApartFromTheConnectionCap) {
  HttpLimits limits;
  limits.max_connections = 1;
  limits.max_streams = 2;
  StreamSite site(limits);
  ASSERT_TRUE(site.listening);
  std::vector<int> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(site.OpenStream());
    ASSERT_GE(clients.back(), 0) << "stream " << i << ", past the connection cap";
  }
  EXPECT_EQ(site.server->connections(), 2);

  // Past the stream cap the request is answered like any other.
  const int refused = network_test::ConnectClient("127.0.0.1", site.server->port());
  ASSERT_GE(refused, 0);
  ASSERT_TRUE(network_test::SendAll(refused, kWatch));
  ClientReader refusal(refused);
  ASSERT_TRUE(Receives(site, refusal, "full"));
  EXPECT_EQ(refusal.bytes.compare(0, 12, "HTTP/1.1 503"), 0) << refusal.bytes;
  ASSERT_TRUE(network_test::SendAll(refused, kPlain));
  ASSERT_TRUE(Receives(site, refusal, "plain")) << "the one ordinary connection is served";

  CloseClient(refused);
  CloseClient(clients[0]);
  ASSERT_TRUE(PumpUntil(Pass(site.engine), [&] {
    return site.server->streams() == 1 && site.server->connections() == 1;
  }));
  const int next = site.OpenStream();
  EXPECT_GE(next, 0) << "a stream that ended gave its room back";
  CloseClient(clients[1]);
  CloseClient(next);
}

// A stream of either kind: a change feed, and a paced answer (a long
// listing) whose owner keeps sending as the queue drains.
class NetworkHttpStreamStall : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkHttpStreamStall, OutputThatStopsMovingGivesTheClientUpAfterTheTimeOut) {
  HttpLimits limits;
  limits.idle_timeout_seconds = 1;
  StreamSite site(limits);
  ASSERT_TRUE(site.listening);
  site.pieces = 1000;
  const int client = site.Open(GetParam());
  ASSERT_GE(client, 0);
  const int id = site.streams[0];
  // The client reads nothing: what the sockets' buffers do not take waits
  // in the server's queue, which then stops moving.
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 64 && site.server->StreamQueuedBytes(id) < (8u << 20); ++i) {
    site.server->SendOnStream(id, block);
    site.engine.Dispatch(true);
  }
  EXPECT_GE(site.server->StreamQueuedBytes(id), 1u << 20) << "queued, not taken";
  EXPECT_TRUE(PumpUntil(
      Pass(site.engine), [&] { return !site.closed.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(site.server->streams(), 0);
  EXPECT_EQ(site.server->connections(), 0);
  // Cut, not ended: the client's reply has no final chunk.
  ClientReader reader(client);
  ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, reader), [&] { return reader.eof; }));
  std::string body;
  EXPECT_FALSE(Dechunk(reader.bytes, &body));
  EXPECT_TRUE(site.ended.empty());
  CloseClient(client);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetworkHttpStreamStall, ::testing::Values(kWatch, kAnswer),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param == kWatch ? "Endless" : "Answer");
                         });

TEST(NetworkHttpStream, StreamsGoWithTheServerAndNobodyIsTold) {
  std::vector<int> clients;
  std::vector<int> closed;
  {
    StreamSite site;
    ASSERT_TRUE(site.listening);
    for (int i = 0; i < 3; ++i) {
      clients.push_back(site.OpenStream());
      ASSERT_GE(clients.back(), 0);
    }
    site.server->SendOnStream(site.streams[1], std::string(1 << 20, 'q'));
    site.server.reset();
    closed = site.closed;
    for (const int client : clients) {
      ClientReader reader(client);
      EXPECT_TRUE(PumpUntil(PassAndRead(site.engine, reader), [&] { return reader.eof; }));
    }
  }
  EXPECT_TRUE(closed.empty());
  for (const int client : clients) CloseClient(client);
}

}  // namespace
