// Stream reassembly and slot bookkeeping of CServerConnection, driven
// through the controller's read callback on the in-memory engine; every
// dispatched lookup shows up as a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "register_fixture.h"
#include "server_connection.h"

namespace register_test {
namespace {

// The lookup of "abc" as it travels, and the service's answer to it.
const std::string kLookupAbc = Bytes(
    {0x0D, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00, 0x0A, 0x03, 0x61, 0x62, 0x63});
const std::string kNotFoundReply =
    Bytes({0x30, 0x00, 0x00, 0x00, 0x03, 0x20, 0x00, 0x00, 0x0A, 0x26}) +
    "{\"des\":\"server not found\",\"result\":0}\n";
constexpr const char* kOutOfRange = "ERROR, (CServerConnection::ReceiveData) msg out of range:1048576";

using ServerConnectionTest = RegisterFixture;

TEST_F(ServerConnectionTest, WorkedLookupFrameIsAnsweredWithItsExactBytes) {
  const int conn = Connect();
  Send(conn, kLookupAbc);
  EXPECT_EQ(TakeSent(conn), kNotFoundReply);
  EXPECT_EQ(fake->send_calls().size(), 1u);
}

TEST_F(ServerConnectionTest, FrameOneBytePerReadDecodesLikeOneRead) {
  const std::string frames = LookupFrame("abc") + ReportFrame("{}") + LookupFrame("");
  const int whole = Connect();
  const int bytewise = Connect();
  Send(whole, frames);
  for (char byte : frames) Send(bytewise, std::string(1, byte));
  EXPECT_FALSE(fake->Sent(whole).empty());
  EXPECT_EQ(fake->Sent(bytewise), fake->Sent(whole));
}

TEST_F(ServerConnectionTest, TwoFramesAndThreeHeaderBytesInOneRead) {
  const int conn = Connect();
  const std::string third = kLookupAbc;
  Send(conn, kLookupAbc + kLookupAbc + third.substr(0, 3));
  EXPECT_EQ(TakeSent(conn), kNotFoundReply + kNotFoundReply);
  Send(conn, third.substr(3));
  EXPECT_EQ(TakeSent(conn), kNotFoundReply);
}

TEST_F(ServerConnectionTest, ChunkEndingInsideHeaderWaitsForTheRest) {
  const int conn = Connect();
  for (std::size_t cut : {1u, 2u, 3u, 4u, 5u, 12u}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    Send(conn, kLookupAbc.substr(0, cut));
    EXPECT_EQ(TakeSent(conn), "");
    Send(conn, kLookupAbc.substr(cut));
    EXPECT_EQ(TakeSent(conn), kNotFoundReply);
  }
}

TEST_F(ServerConnectionTest, FrameOfExactlyOneMebibyteIsAccepted) {
  // GetStateRequest body: 0A, a 3-byte varint, the name: 1 + 3 + 1048564.
  const std::string frame = LookupFrame(std::string(1048564, 'n'));
  ASSERT_EQ(frame.size(), 1048576u);
  EXPECT_EQ(frame.substr(0, 4), Bytes({0x00, 0x00, 0x10, 0x00}));
  const int conn = Connect();
  Send(conn, frame.substr(0, 65536));
  Send(conn, frame.substr(65536));
  EXPECT_EQ(AnswerIn(TakeSent(conn)), "{\"des\":\"server not found\",\"result\":0}\n");
  EXPECT_EQ(log.Count("msg out of range"), 0);
}

struct RefusedLength {
  const char* label;
  std::string header;
};

TEST_F(ServerConnectionTest, LengthOutOfRangeSticksUntilTheSlotIsFreed) {
  const std::vector<RefusedLength> cases = {
      {"one past the slot", Bytes({0x01, 0x00, 0x10, 0x00, 0x02, 0x20, 0x00, 0x00})},
      {"top bit set", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x20, 0x00, 0x00})},
      {"shorter than the header", Bytes({0x07, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00})},
      {"zero", Bytes({0x00, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00})},
  };
  for (const RefusedLength& row : cases) {
    SCOPED_TRACE(row.label);
    log.Clear();
    const int conn = Connect();
    // The chunk that completes the header is refused, and so is every later
    // one, however well formed.
    EXPECT_FALSE(service.receive_slots().ReceiveData(conn, row.header.data(), 4));
    EXPECT_EQ(log.Count(kOutOfRange), 1);
    EXPECT_FALSE(service.receive_slots().ReceiveData(conn, kLookupAbc.data(), 13));
    Send(conn, row.header.substr(4) + kLookupAbc);
    EXPECT_EQ(log.Count(kOutOfRange), 3);
    EXPECT_EQ(TakeSent(conn), "");

    // Closing frees the slot; the connection that gets it next decodes.
    fake->PeerClose(conn);
    const int next = Connect();
    Send(next, kLookupAbc);
    EXPECT_EQ(TakeSent(next), kNotFoundReply);
    fake->PeerClose(next);
  }
}

TEST_F(ServerConnectionTest, LengthOfEightReachesTheHandlerWithAnEmptyBody) {
  const int conn = Connect();
  Send(conn, Bytes({0x08, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00}) + kLookupAbc);
  EXPECT_EQ(log.Count("ERROR, (CRegister::GetServerInfo) ParseFromArray msg failed"), 1);
  EXPECT_EQ(TakeSent(conn), kNotFoundReply);
}

TEST_F(ServerConnectionTest, SlotsAreReusedFirstInFirstOut) {
  CServerConnection& slots = service.receive_slots();
  const int first = Connect();
  const int second = Connect();
  const int third = Connect();
  EXPECT_EQ(slots.SlotOf(first), 0);
  EXPECT_EQ(slots.SlotOf(second), 1);
  EXPECT_EQ(slots.SlotOf(third), 2);
  fake->PeerClose(second);
  EXPECT_EQ(slots.SlotOf(second), -1);
  EXPECT_EQ(slots.SlotOf(Connect()), 3);
}

TEST_F(ServerConnectionTest, GrowthPastSixtyFourKeepsHalfReceivedFrames) {
  // Each connection will look up its own server, so a frame that lost its
  // bytes in the copy would get somebody else's answer (or none).
  std::vector<int> conns;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "s" + std::to_string(i);
    Report("{\"server\":\"" + name + "\",\"addr\":\"a" + std::to_string(i) +
           "\",\"state\":\"OPEN\"}");
  }
  // The 64 reporting connections are still open: close them to start from
  // a full free list in FIFO order.
  for (int conn = 1; conn <= 64; ++conn) fake->PeerClose(conn);
  ASSERT_EQ(service.receive_slots().slot_count(), 64);

  std::vector<std::string> rests;
  for (int i = 0; i < 64; ++i) {
    const std::string frame = LookupFrame("s" + std::to_string(i));
    conns.push_back(Connect());
    Send(conns.back(), frame.substr(0, frame.size() / 2));
    rests.push_back(frame.substr(frame.size() / 2));
  }
  const int extra = Connect();
  EXPECT_EQ(service.receive_slots().slot_count(), 128);
  EXPECT_EQ(service.receive_slots().SlotOf(extra), 64);

  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    Send(conns[i], rests[i]);
    EXPECT_EQ(AnswerIn(TakeSent(conns[i])),
              "{\"addr\":\"a" + std::to_string(i) + "\",\"port\":0,\"result\":1,\"server\":\"s" +
                  std::to_string(i) + "\",\"state\":\"OPEN\"}\n");
  }
}

TEST_F(ServerConnectionTest, UnknownConnectionsAreRefusedAndLogged) {
  CServerConnection& slots = service.receive_slots();
  EXPECT_FALSE(slots.ReceiveData(77, kLookupAbc.data(), 13));
  EXPECT_TRUE(log.Contains("ERROR, (CServerConnection::ReceiveData) can not find conn_id:77 "));
  EXPECT_FALSE(slots.RemoveServer(78));
  EXPECT_TRUE(log.Contains("ERROR, (CServerConnection::RemoveServer) error conn_id:78 "));
  EXPECT_TRUE(fake->send_calls().empty());
}

TEST_F(ServerConnectionTest, AddingAConnectionTwiceKeepsItsSlotAndFrame) {
  CServerConnection& slots = service.receive_slots();
  ASSERT_TRUE(slots.AddServer(5, "127.0.0.1", 1000));
  Send(5, kLookupAbc.substr(0, 6));
  EXPECT_TRUE(slots.AddServer(5, "127.0.0.1", 1001));
  EXPECT_EQ(slots.SlotOf(5), 0);
  // The index taken for the duplicate went back to the front.
  ASSERT_TRUE(slots.AddServer(6, "127.0.0.1", 1002));
  EXPECT_EQ(slots.SlotOf(6), 1);
  Send(5, kLookupAbc.substr(6));
  EXPECT_EQ(TakeSent(5), kNotFoundReply);
}

}  // namespace
}  // namespace register_test
