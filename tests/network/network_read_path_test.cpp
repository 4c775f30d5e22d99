// The two ways an accepted connection is read: through the buffer event's
// input (kNextPass) and with the engine's own receive straight into its
// receive buffer (kAfterRead). Both must hand over the same bytes in the
// same order, end the connection the same way when the peer closes or
// resets, and stop at once when a callback closes it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "network_test_util.h"

namespace {

using network_test::ClientReader;
using network_test::CountLines;
using network_test::LinePrefix;
using network_test::Pass;
using network_test::PassAndRead;
using network_test::Pattern;
using network_test::Recorder;
using test_support::LogCapture;
using test_support::PumpUntil;

// Runs the same tests over both ways of reading an accepted connection, so a difference between
// them shows up as a failure of one variant. The fixture supplies an engine, a client already
// accepted under conn_id_, and a Recorder whose after_read hook lets a test act from inside the
// read callback. The tests then send, close or reset from the client side, pump the engine and
// compare the recorded chunks and closes.
constexpr char kConnectionFile[] = "network_connection.cpp";

class ReadPathTest : public network_test::AcceptedClientTest {
 protected:
  void CloseClient() {
    network_test::CloseClient(client_);
    // The descriptor number may be reused by the system, so it must not be used again after the
    // close.
    client_ = -1;
  }
};

TEST_P(ReadPathTest, OnlyTheEventLoopTimingReadsWithItsOwnEvent) {
  ConnectorCtx* ctx = CNetWorkTestAccess::Connector(engine_, conn_id_);
  const bool own_event = GetParam() == WriteTiming::kAfterRead;
  EXPECT_EQ(ctx->read_event != nullptr, own_event);
  // When the engine receives by itself, the buffer event must not read as well, or the two would
  // take bytes from the same socket.
  EXPECT_EQ((bufferevent_get_enabled(ctx->bev) & EV_READ) != 0, !own_event);
}

TEST_P(ReadPathTest, LargeInputArrivesWholeAndInOrderInChunksOfAtMost64KiB) {
  const std::string input = Pattern(1u << 20);
  size_t sent = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        // 1 MiB may not fit into the socket buffers, so sending and dispatching take turns. A send
        // that takes nothing is simply tried again in the next round.
        if (sent < input.size()) {
          const ssize_t n =
              network_test::SendNow(client_, input.data() + sent, input.size() - sent);
          if (n > 0) sent += static_cast<size_t>(n);
        }
        engine_.Dispatch(true);
      },
      [&] { return recorder_.Received(conn_id_).size() >= input.size(); },
      std::chrono::seconds(20)));
  for (const Recorder::Chunk& chunk : recorder_.chunks) {
    EXPECT_EQ(chunk.conn_id, conn_id_);
    EXPECT_LE(chunk.bytes.size(), kReadChunkBytes);
  }
  // Compared inside EXPECT_TRUE so that a failure does not print both megabyte strings.
  EXPECT_TRUE(recorder_.Received(conn_id_) == input);
  EXPECT_EQ(engine_.counters().bytes_received, input.size());
}

TEST_P(ReadPathTest, PeerCloseAfterDataDeliversItThenOneCloseAndFreesTheId) {
  // Read now, because the port can no longer be asked for once the socket is closed.
  const int client_port = network_test::LocalPort(client_);
  ASSERT_TRUE(network_test::SendAll(client_, "last words"));
  LogCapture log;
  CloseClient();
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return !recorder_.closes.empty(); }));
  // More passes after the first close would bring out a second callback for the same connection.
  for (int pass = 0; pass < 20; ++pass) engine_.Dispatch(true);
  EXPECT_EQ(recorder_.Received(conn_id_), "last words");
  ASSERT_EQ(recorder_.closes.size(), 1u);
  EXPECT_EQ(recorder_.closes[0].conn_id, conn_id_);
  EXPECT_EQ(recorder_.closes[0].addr, "127.0.0.1");
  EXPECT_EQ(recorder_.closes[0].port, client_port);
  EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", "CNetWork::Close",
                                       "force close connet! connector id:" +
                                           std::to_string(conn_id_) + " status:2",
                                       kConnectionFile)),
            1);
  EXPECT_EQ(CNetWorkTestAccess::Connector(engine_, conn_id_), nullptr);
  EXPECT_EQ(engine_.accepted_alive(), 0);
}

TEST_P(ReadPathTest, CloseInsideTheReadCallbackStopsReadingAndClosesTheSocket) {
  recorder_.after_read = [&](int conn_id, uint64_t) { engine_.Close(conn_id); };
  // 200000 bytes need at least four chunks of 64 KiB, so input is still left when the first
  // callback closes the connection.
  ASSERT_TRUE(network_test::SendAll(client_, Pattern(200000)));
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return !recorder_.chunks.empty(); }));
  ClientReader reader(client_);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine_, reader), [&] { return reader.eof; }));
  EXPECT_EQ(recorder_.chunks.size(), 1u);
  // A close asked for by the service itself runs no close callback, unlike one caused by the peer.
  EXPECT_TRUE(recorder_.closes.empty());
  EXPECT_EQ(CNetWorkTestAccess::Connector(engine_, conn_id_), nullptr);
}

#if !defined(_WIN32)
// Reset while the engine still holds replies for it: the engine lets the
// connection go with the close callback and logs no line of its handlers.
TEST_P(ReadPathTest, PeerResetIsAClose) {
  const linger abort_on_close{1, 0};
  ASSERT_EQ(setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)), 0);
  ASSERT_TRUE(engine_.SendData(conn_id_, "pending", 7));
  LogCapture log;
  CloseClient();
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return !recorder_.closes.empty(); }));
  for (int pass = 0; pass < 20; ++pass) engine_.Dispatch(true);
  EXPECT_EQ(recorder_.closes.size(), 1u);
  EXPECT_EQ(CountLines(log, "DEBUG, (NetWork::on_event)"), 0);
  EXPECT_EQ(CNetWorkTestAccess::Connector(engine_, conn_id_), nullptr);
}
#endif

TEST_P(ReadPathTest, RepliesToEveryChunkArriveInOrder) {
  int replies = 0;
  // Each reply carries its running number and the size of the chunk it answers: "req0" arriving
  // whole gives "<0:4>".
  recorder_.after_read = [&](int conn_id, uint64_t count) {
    const std::string reply = "<" + std::to_string(replies++) + ":" + std::to_string(count) + ">";
    // Sent as two pieces, the first character and the rest, so the order within one call is
    // checked too.
    engine_.SendData(conn_id, reply.data(), 1, reply.data() + 1, reply.size() - 1);
  };
  std::string expected;
  ClientReader reader(client_);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(network_test::SendAll(client_, "req" + std::to_string(round)));
    // Taken after sending but before the engine runs again, so the new chunk cannot be missed.
    const size_t chunks = recorder_.chunks.size();
    ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return recorder_.chunks.size() > chunks; }));
  }
  // Built from the chunks actually recorded, since a request may arrive in more than one piece.
  for (size_t i = 0; i < recorder_.chunks.size(); ++i)
    expected +=
        "<" + std::to_string(i) + ":" + std::to_string(recorder_.chunks[i].bytes.size()) + ">";
  ASSERT_TRUE(PumpUntil(PassAndRead(engine_, reader),
                        [&] { return reader.bytes.size() >= expected.size(); }));
  EXPECT_EQ(reader.bytes, expected);
}

// Every chunk's callback is timed once, and a callback that holds the loop
// for some milliseconds is counted past the millisecond bucket: the time
// is the callback's, on a clock that measures real time.
TEST_P(ReadPathTest, EachReadCallbackIsTimedInTheBucketOfItsSpan) {
  constexpr auto kHeld = std::chrono::milliseconds(3);
  constexpr int kMillisecondBucket = 6;  // le 0.001
  recorder_.after_read = [&](int, uint64_t) {
    // Work, not a wait: the loop is held as a slow handler would hold it.
    const auto until = std::chrono::steady_clock::now() + kHeld;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(network_test::SendAll(client_, "req" + std::to_string(round)));
    const size_t chunks = recorder_.chunks.size();
    ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return recorder_.chunks.size() > chunks; }));
  }
  const HeldTimeHistogram held = engine_.counters().read_held;
  EXPECT_EQ(held.total(), recorder_.chunks.size());
  uint64_t within_a_millisecond = 0;
  for (int bucket = 0; bucket <= kMillisecondBucket; ++bucket)
    within_a_millisecond += held.counts[bucket];
  EXPECT_EQ(within_a_millisecond, 0u);
  EXPECT_GE(held.sum_nanoseconds, recorder_.chunks.size() * 3000000u);
}

INSTANTIATE_TEST_SUITE_P(BothTimings, ReadPathTest,
                         ::testing::Values(WriteTiming::kNextPass, WriteTiming::kAfterRead),
                         [](const ::testing::TestParamInfo<WriteTiming>& info) {
                           // Names of test parameters may hold only letters, digits and
                           // underscores, hence no spaces here.
                           return info.param == WriteTiming::kNextPass ? std::string("NextPass")
                                                                       : std::string("AfterRead");
                         });

}  // namespace
