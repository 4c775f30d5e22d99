// When replies reach the socket: left to a later pass (kNextPass, the
// default), or written as soon as the read callback that sent them returns
// (kAfterRead), or at once when the owner asks (WriteNow), always in the
// order they were sent.
#include <gtest/gtest.h>

#include <string>

#include "network_test_util.h"

namespace {

using network_test::ClientReader;
using network_test::Pass;
using network_test::PassAndRead;
using network_test::Pattern;
using network_test::Recorder;
using test_support::PumpUntil;

// Larger than loopback socket buffers take at once, so part of it waits in
// the output. Positions are encoded in the bytes: a reordering shows.
constexpr size_t kLargeReplyBytes = 8u << 20;

class WriteTimingTest : public network_test::AcceptedClientTest {
 protected:
  // Sends `request` from the client and pumps until the read callback saw it.
  void Request(const std::string& request) {
    const size_t before = recorder_.Received(conn_id_).size();
    ASSERT_TRUE(network_test::SendAll(client_, request));
    ASSERT_TRUE(PumpUntil(Pass(engine_), [&] {
      return recorder_.Received(conn_id_).size() >= before + request.size();
    }));
  }

  size_t Queued() {
    return evbuffer_get_length(
        bufferevent_get_output(CNetWorkTestAccess::Connector(engine_, conn_id_)->bev));
  }

  // Pumps until the client holds `size` bytes or the engine closed it.
  std::string ClientReceives(ClientReader* reader, size_t size) {
    PumpUntil(
        PassAndRead(engine_, *reader), [&] { return reader->bytes.size() >= size || reader->eof; },
        std::chrono::milliseconds(20000));
    return reader->bytes;
  }
};

TEST_P(WriteTimingTest, AReplyFromTheReadCallbackLeavesInThePassThatReadTheRequest) {
  recorder_.after_read = [&](int conn_id, uint64_t) { engine_.SendData(conn_id, "pong", 4); };
  Request("ping");
  // Loopback hands written bytes to the peer at once: what the pass wrote
  // is readable without another pass.
  ClientReader reader(client_);
  reader.Poll();
  if (GetParam() == WriteTiming::kAfterRead) {
    EXPECT_EQ(reader.bytes, "pong");
    EXPECT_EQ(Queued(), 0u);
  } else {
    EXPECT_EQ(reader.bytes, "");
    EXPECT_EQ(Queued(), 4u);
  }
  EXPECT_EQ(ClientReceives(&reader, 4), "pong");
}

TEST_P(WriteTimingTest, RepliesKeepTheirOrderWhenTheSocketTakesOnlyPart) {
  const std::string large = Pattern(kLargeReplyBytes);
  int replies = 0;
  recorder_.after_read = [&](int conn_id, uint64_t) {
    // The first reply does not fit the socket; the second must wait behind
    // what is left of it.
    if (replies++ == 0)
      engine_.SendData(conn_id, large.data(), large.size());
    else
      engine_.SendData(conn_id, "|tail", 5, "|end", 4);
  };
  Request("first");
  EXPECT_GT(Queued(), 0u) << "the large reply should not fit the socket at once";
  Request("second");

  ClientReader reader(client_);
  const std::string expected = large + "|tail|end";
  EXPECT_TRUE(ClientReceives(&reader, expected.size()) == expected);
}

TEST_P(WriteTimingTest, BytesQueuedOutsideACallbackGoFirst) {
  const std::string early = Pattern(kLargeReplyBytes);
  ASSERT_TRUE(engine_.SendData(conn_id_, early.data(), early.size()));
  recorder_.after_read = [&](int conn_id, uint64_t) { engine_.SendData(conn_id, "late", 4); };
  Request("go");
  ClientReader reader(client_);
  EXPECT_TRUE(ClientReceives(&reader, early.size() + 4) == early + "late");
}

TEST_P(WriteTimingTest, ShutdownInTheCallbackComesAfterTheRepliesSentBeforeIt) {
  recorder_.after_read = [&](int conn_id, uint64_t) {
    engine_.SendData(conn_id, "bye", 3);
    engine_.Shutdown(conn_id);
  };
  Request("quit");
  ClientReader reader(client_);
  PumpUntil(PassAndRead(engine_, reader), [&] { return reader.eof; });
  EXPECT_TRUE(reader.eof);
  EXPECT_EQ(reader.bytes, "bye");
}

TEST_P(WriteTimingTest, CloseInTheCallbackDropsItsRepliesAndTheNextConnectionStartsClean) {
  recorder_.after_read = [&](int conn_id, uint64_t) {
    engine_.SendData(conn_id, "lost", 4);
    engine_.Close(conn_id);
  };
  Request("x");
  ClientReader reader(client_);
  PumpUntil(PassAndRead(engine_, reader), [&] { return reader.eof; });
  EXPECT_TRUE(reader.eof);
  EXPECT_EQ(reader.bytes, "");

  // A new connection (given the released id) gets only its own reply.
  network_test::CloseClient(client_);
  client_ = network_test::ConnectAccepted(engine_, recorder_, engine_.GetServerPort(1));
  ASSERT_GE(client_, 0);
  conn_id_ = recorder_.accepts.back().conn_id;
  recorder_.after_read = [&](int conn_id, uint64_t) { engine_.SendData(conn_id, "mine", 4); };
  Request("y");
  ClientReader fresh(client_);
  EXPECT_EQ(ClientReceives(&fresh, 4), "mine");
}

TEST_P(WriteTimingTest, AReplyToAnotherConnectionIsQueuedForIt) {
  const int other_client =
      network_test::ConnectAccepted(engine_, recorder_, engine_.GetServerPort(1));
  ASSERT_GE(other_client, 0);
  const int other = recorder_.accepts.back().conn_id;
  recorder_.after_read = [&](int, uint64_t) {
    engine_.SendData(other, "to other", 8);
    engine_.SendData(conn_id_, "to self", 7);
  };
  Request("r");
  ClientReader self_reader(client_);
  ClientReader other_reader(other_client);
  EXPECT_EQ(ClientReceives(&self_reader, 7), "to self");
  PumpUntil(PassAndRead(engine_, other_reader), [&] { return other_reader.bytes.size() >= 8; });
  EXPECT_EQ(other_reader.bytes, "to other");
  network_test::CloseClient(other_client);
}

// WriteNow: queued output goes to the socket inside the call, whatever the
// timing, as far as the socket takes it; the rest stays queued in order.
TEST_P(WriteTimingTest, WriteNowPutsQueuedBytesOnTheSocketWithinTheCall) {
  ASSERT_TRUE(engine_.SendData(conn_id_, "hello", 5));
  ASSERT_EQ(Queued(), 5u);
  EXPECT_TRUE(engine_.WriteNow(conn_id_));
  EXPECT_EQ(Queued(), 0u);
  // No pass ran: the bytes can only have left inside WriteNow.
  ClientReader reader(client_);
  reader.Poll();
  EXPECT_EQ(reader.bytes, "hello");
  // Nothing queued: nothing to write, and the connection is still fine.
  EXPECT_TRUE(engine_.WriteNow(conn_id_));
  ASSERT_TRUE(engine_.SendData(conn_id_, "again", 5));
  EXPECT_EQ(ClientReceives(&reader, 10), "helloagain");
}

TEST_P(WriteTimingTest, WriteNowLeavesWhatTheSocketDoesNotTakeQueuedInOrder) {
  const std::string large = Pattern(kLargeReplyBytes);
  ASSERT_TRUE(engine_.SendData(conn_id_, large.data(), large.size()));
  ASSERT_TRUE(engine_.SendData(conn_id_, "|tail", 5));
  const size_t before = Queued();
  EXPECT_TRUE(engine_.WriteNow(conn_id_));
  const size_t after = Queued();
  EXPECT_LT(after, before) << "the socket took nothing";
  EXPECT_GT(after, 0u) << "the large output should not fit the socket at once";
  ASSERT_TRUE(engine_.SendData(conn_id_, "|end", 4));
  ClientReader reader(client_);
  const std::string expected = large + "|tail|end";
  EXPECT_TRUE(ClientReceives(&reader, expected.size()) == expected);
}

TEST_P(WriteTimingTest, WriteNowInsideTheReadCallbackKeepsTheRepliesInOrder) {
  recorder_.after_read = [&](int conn_id, uint64_t) {
    engine_.SendData(conn_id, "first|", 6);
    EXPECT_TRUE(engine_.WriteNow(conn_id));
    engine_.SendData(conn_id, "second", 6);
  };
  Request("go");
  ClientReader reader(client_);
  EXPECT_EQ(ClientReceives(&reader, 12), "first|second");
}

TEST_P(WriteTimingTest, WriteNowRefusesAnIdThatNamesNoConnection) {
  for (int id : {-1, 0, conn_id_ + 1, 100000}) EXPECT_FALSE(engine_.WriteNow(id)) << id;
  ASSERT_TRUE(engine_.Close(conn_id_));
  EXPECT_FALSE(engine_.WriteNow(conn_id_));
}

INSTANTIATE_TEST_SUITE_P(BothTimings, WriteTimingTest,
                         ::testing::Values(WriteTiming::kNextPass, WriteTiming::kAfterRead),
                         [](const ::testing::TestParamInfo<WriteTiming>& info) {
                           return info.param == WriteTiming::kNextPass ? std::string("NextPass")
                                                                       : std::string("AfterRead");
                         });

}  // namespace
