// Streams of the HTTP server, over loopback with a plain-socket client:
// a reply without an end that outlives the idle time-out while its client
// is silent, ends when the client goes (its owner told once) or when its
// owner closes it, counts apart from the connection cap, is bounded in
// number, gives up a client whose output stops moving, and goes with the
// server (the sanitized build checks that nothing is left behind).
#include <gtest/gtest.h>

#include <chrono>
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
const char kPlain[] = "GET /plain HTTP/1.1\r\nHost: t\r\n\r\n";

// A server whose callback answers /stream with a stream (or 503 when no
// stream can begin) and anything else with 200 "plain".
struct StreamSite {
  explicit StreamSite(const HttpLimits& limits = HttpLimits())
      : server(std::make_unique<CHttpServer>(&engine, limits)) {
    std::string error;
    listening = server->Listen("127.0.0.1", 0, &OnRequest, this, &error);
  }

  static void OnRequest(void* owner, CHttpRequest* request) {
    auto* self = static_cast<StreamSite*>(owner);
    if (request->raw_path() != "/stream") {
      request->Reply(200, "text/plain", "plain");
      return;
    }
    const int id = request->BeginStream(200, "text/event-stream", &OnClosed, self);
    if (id == 0) {
      request->Reply(503, "text/plain", "full");
      return;
    }
    self->streams.push_back(id);
    self->server->SendOnStream(id, "opened\n");
  }
  static void OnClosed(void* owner, int stream_id) {
    static_cast<StreamSite*>(owner)->closed.push_back(stream_id);
  }

  // Connects a client that asks for a stream and pumps until it is open.
  int OpenStream() {
    const size_t before = streams.size();
    const int client = network_test::ConnectClient("127.0.0.1", server->port());
    if (client < 0 || !network_test::SendAll(client, kWatch)) return -1;
    if (!PumpUntil(Pass(engine), [&] { return streams.size() > before; })) return -1;
    return client;
  }

  CNetWork engine;
  std::unique_ptr<CHttpServer> server;
  bool listening = false;
  std::vector<int> streams;  // ids, in the order begun
  std::vector<int> closed;   // ids the closed callback named
};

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
  site.server->CloseStream(site.streams[0]);
  EXPECT_EQ(site.server->streams(), 0);
  ClientReader reader(client);
  ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, reader), [&] { return reader.eof; }));
  EXPECT_EQ(site.server->connections(), 0);
  EXPECT_TRUE(site.closed.empty()) << "the owner asked: nobody is told";
  CloseClient(client);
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

TEST(NetworkHttpStream, OutputThatStopsMovingGivesTheClientUpAfterTheTimeOut) {
  HttpLimits limits;
  limits.idle_timeout_seconds = 1;
  StreamSite site(limits);
  ASSERT_TRUE(site.listening);
  const int client = site.OpenStream();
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
  CloseClient(client);
}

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
