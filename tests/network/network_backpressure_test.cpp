// Bounded output per connection: a peer that sends requests but does not
// read the replies stops being read once its queued output passes the high
// mark, and is served again, in order and without loss, when it reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "network_test_util.h"

namespace {

using network_test::ClientReader;
using network_test::Pass;
using network_test::PassAndRead;
using test_support::PumpUntil;

constexpr size_t kRequestBytes = 1024;
constexpr size_t kReplyBytes = 64 * 1024;
constexpr uint32_t kRequestCount = 1000;  // 1 MiB in, 62.5 MiB out

std::string Request(uint32_t index) {
  std::string request(kRequestBytes, '\0');
  std::memcpy(&request[0], &index, sizeof(index));
  return request;
}

std::string Reply(uint32_t index) {
  std::string reply(kReplyBytes, '\0');
  for (size_t at = 0; at < kReplyBytes; at += sizeof(index)) std::memcpy(&reply[at], &index, 4);
  return reply;
}

// Answers every 1 KiB request with a 64 KiB reply carrying its index.
struct AmplifyingServer {
  CNetWork* engine = nullptr;
  std::map<int, std::string> pending;
  std::map<int, uint32_t> answered;
  std::function<void(int conn_id)> before_answer;

  static bool OnRead(void* owner, int conn_id, const char* data, uint64_t count) {
    auto* self = static_cast<AmplifyingServer*>(owner);
    std::string& bytes = self->pending[conn_id];
    bytes.append(data, count);
    while (bytes.size() >= kRequestBytes) {
      uint32_t index = 0;
      std::memcpy(&index, bytes.data(), sizeof(index));
      bytes.erase(0, kRequestBytes);
      if (self->before_answer) self->before_answer(conn_id);
      const std::string reply = Reply(index);
      self->engine->SendData(conn_id, reply.data(), reply.size());
      ++self->answered[conn_id];
    }
    return true;
  }
  static bool OnAccept(void*, int, int, const char*, int32_t) { return true; }
  // Listens on loopback; returns the port.
  int Listen() {
    const int id = engine->StartServer("127.0.0.1", 0, &OnAccept, nullptr, &OnRead, this);
    return engine->GetServerPort(id);
  }
};

// Sends requests without blocking; `next` is the first one not yet sent.
struct RequestWriter {
  int fd;
  uint32_t next = 0;
  size_t offset = 0;  // bytes of request `next` already sent

  void Push() {
    while (next < kRequestCount) {
      const std::string request = Request(next);
      const ssize_t n = network_test::SendNow(fd, request.data() + offset, request.size() - offset);
      if (n <= 0) return;
      offset += static_cast<size_t>(n);
      if (offset == request.size()) {
        offset = 0;
        ++next;
      }
    }
  }
};

// Replies one read can add past the high mark: a read of the buffer event
// brings at most 4096 bytes, four requests; the engine's own receive
// (kAfterRead) at most kReadChunkBytes.
size_t RepliesPerReadAtMost(WriteTiming timing) {
  return (timing == WriteTiming::kNextPass ? 4096 : kReadChunkBytes) / kRequestBytes;
}

class NetworkBackpressure : public ::testing::TestWithParam<WriteTiming> {};

TEST_P(NetworkBackpressure, SlowReaderIsPausedAndThenServedInOrder) {
  CNetWork engine(GetParam());
  AmplifyingServer server;
  server.engine = &engine;
  const int port = server.Listen();
  const int slow = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return CNetWorkTestAccess::Connector(engine, 1); }));
  ConnectorCtx* ctx = CNetWorkTestAccess::Connector(engine, 1);
  auto queued = [&] { return evbuffer_get_length(bufferevent_get_output(ctx->bev)); };

  RequestWriter writer{slow};
  ASSERT_TRUE(PumpUntil(
      [&] {
        writer.Push();
        engine.Dispatch(true);
      },
      [&] { return ctx->reading_paused != 0; }));
  const uint32_t answered_at_pause = server.answered[1];
  EXPECT_LT(answered_at_pause, kRequestCount);
  for (int pass = 0; pass < 300; ++pass) {
    writer.Push();
    engine.Dispatch(true);
  }
  EXPECT_EQ(server.answered[1], answered_at_pause) << "read while paused";
  EXPECT_NE(ctx->reading_paused, 0);
  EXPECT_LE(queued(), kOutputHighMarkBytes + RepliesPerReadAtMost(GetParam()) * kReplyBytes);

  // Another connection is served meanwhile.
  const int other = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(network_test::SendAll(other, Request(77)));
  ClientReader other_reader(other);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine, other_reader),
                        [&] { return other_reader.bytes.size() >= kReplyBytes; }));
  EXPECT_TRUE(other_reader.bytes == Reply(77));

  // The slow peer reads now: every reply arrives, in order.
  ClientReader reader(slow);
  uint32_t verified = 0;
  bool in_order = true;
  bool resumed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (verified < kRequestCount && std::chrono::steady_clock::now() < deadline) {
    writer.Push();
    engine.Dispatch(true);
    reader.Poll();
    if (ctx->reading_paused == 0) resumed = true;
    while (reader.bytes.size() >= kReplyBytes) {
      in_order = in_order && reader.bytes.compare(0, kReplyBytes, Reply(verified)) == 0;
      reader.bytes.erase(0, kReplyBytes);
      ++verified;
    }
    if (reader.eof) break;
  }
  EXPECT_TRUE(resumed);
  EXPECT_EQ(verified, kRequestCount);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(server.answered[1], kRequestCount);
  network_test::CloseClient(slow);
  network_test::CloseClient(other);
}

TEST_P(NetworkBackpressure, SendsFromOutsideAReadAlsoPause) {
  CNetWork engine(GetParam());
  AmplifyingServer server;
  server.engine = &engine;
  const int client = network_test::ConnectClient("127.0.0.1", server.Listen());
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return CNetWorkTestAccess::Connector(engine, 1); }));
  ConnectorCtx* ctx = CNetWorkTestAccess::Connector(engine, 1);

  size_t queued_at_read = 0;
  server.before_answer = [&](int) {
    queued_at_read = evbuffer_get_length(bufferevent_get_output(ctx->bev));
  };
  const std::string big(kOutputHighMarkBytes + 1, 'b');
  ASSERT_TRUE(engine.SendData(1, big.data(), big.size()));
  EXPECT_NE(ctx->reading_paused, 0);
  ASSERT_TRUE(network_test::SendAll(client, Request(5)));
  for (int pass = 0; pass < 50; ++pass) engine.Dispatch(true);
  EXPECT_EQ(server.answered[1], 0u);

  // Reading resumes only once the output is down to the low mark.
  ClientReader reader(client);
  ASSERT_TRUE(PumpUntil(
      [&] {
        engine.Dispatch(true);
        reader.Poll();
        reader.bytes.clear();
      },
      [&] { return server.answered[1] == 1; }, std::chrono::seconds(30)));
  EXPECT_LE(queued_at_read, kOutputLowMarkBytes);
  EXPECT_EQ(ctx->reading_paused, 0);
  network_test::CloseClient(client);
}

INSTANTIATE_TEST_SUITE_P(BothTimings, NetworkBackpressure,
                         ::testing::Values(WriteTiming::kNextPass, WriteTiming::kAfterRead),
                         [](const ::testing::TestParamInfo<WriteTiming>& info) {
                           return info.param == WriteTiming::kNextPass ? std::string("NextPass")
                                                                       : std::string("AfterRead");
                         });

}  // namespace
