// Connection I/O over loopback: reading, sending, shutdown, close and the
// handlers' lines.
#include <gtest/gtest.h>

#include <string>

#include "network_test_util.h"

namespace {

using network_test::ClientReader;
using network_test::CountLines;
using network_test::LinePrefix;
using network_test::Pass;
using network_test::PassAndRead;
using network_test::Recorder;
using test_support::LogCapture;
using test_support::PumpUntil;

// Drives one engine and real client sockets over loopback and compares what the callbacks, the
// peer and the log show. The fixture listens, accepts a first client as connection 1 and records
// the engine's callbacks in a Recorder. Traffic mostly needs Dispatch, so the tests pump passes
// until a condition holds, with a ClientReader on the far end; some call the engine's handlers
// directly instead. A LogCapture has to exist before the call whose lines it counts.
constexpr char kConnectionFile[] = "network_connection.cpp";

// An engine listening on loopback with one accepted client.
class ConnectionTest : public ::testing::Test {
 protected:
  // The tests use the literal id 1, so both ids are checked here. A failed ASSERT in SetUp skips
  // the test body but still runs TearDown, which is why client_ starts at -1.
  void SetUp() override {
    listener_id_ = network_test::StartLoopback(engine_, recorder_);
    ASSERT_EQ(listener_id_, 1);
    conn_id_ = Accept(&client_);
    ASSERT_EQ(conn_id_, 1);
  }
  // A test that closes the client itself sets client_ to -1, so that this does not close a
  // descriptor number that may already belong to another socket.
  void TearDown() override {
    if (client_ >= 0) network_test::CloseClient(client_);
  }

  // Connects a new client and returns the id the engine gave it.
  int Accept(int* client) {
    *client =
        network_test::ConnectAccepted(engine_, recorder_, engine_.GetServerPort(listener_id_));
    return *client >= 0 ? recorder_.accepts.back().conn_id : -1;
  }

  // Pumps the engine until the client has `size` bytes.
  std::string ClientReceives(size_t size) {
    // The result can be shorter than `size`, when the stream ends or the pump gives up, and also
    // longer; callers compare the whole string.
    ClientReader reader(client_);
    PumpUntil(PassAndRead(engine_, reader),
              [&] { return reader.bytes.size() >= size || reader.eof; });
    return reader.bytes;
  }

  bufferevent* Bev(int id) { return CNetWorkTestAccess::Connector(engine_, id)->bev; }

  // Puts bytes in a connection's input buffer as if one read had brought
  // them all, then runs the read handler. libevent keeps the end of that
  // buffer frozen outside its own reads.
  void DeliverAtOnce(int id, const std::string& bytes) {
    evbuffer* input = bufferevent_get_input(Bev(id));
    // evbuffer_add refuses to append while the end is frozen (0 means the end, not the front). It
    // is frozen again before the handler runs, the state libevent keeps it in between reads.
    evbuffer_unfreeze(input, 0);
    ASSERT_EQ(evbuffer_add(input, bytes.data(), bytes.size()), 0);
    evbuffer_freeze(input, 0);
    CNetWorkTestAccess::OnRead(Bev(id), CNetWorkTestAccess::Connector(engine_, id));
  }

  CNetWork engine_;
  Recorder recorder_;
  int listener_id_ = 0;
  int conn_id_ = 0;
  int client_ = -1;
};

TEST_F(ConnectionTest, ReadThenPeerCloseGivesOneCloseAndFreesTheId) {
  const int client_port = network_test::LocalPort(client_);
  ASSERT_TRUE(network_test::SendAll(client_, "hello"));
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return recorder_.Received(1) == "hello"; }));

  LogCapture log;
  network_test::CloseClient(client_);
  client_ = -1;
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return !recorder_.closes.empty(); }));
  for (int pass = 0; pass < 20; ++pass) engine_.Dispatch(true);
  ASSERT_EQ(recorder_.closes.size(), 1u);
  EXPECT_EQ(recorder_.closes[0].conn_id, 1);
  EXPECT_EQ(recorder_.closes[0].addr, "127.0.0.1");
  EXPECT_EQ(recorder_.closes[0].port, client_port);

  EXPECT_FALSE(engine_.SendData(1, "x", 1));
  EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", "CNetWork::SendData",
                                       "connect is null! connector id:1", kConnectionFile)),
            1);
  // The freed id is handed out again to the next client, so an id kept after its close may name a
  // different connection.
  EXPECT_EQ(Accept(&client_), 1);
}

TEST_F(ConnectionTest, LargeInputIsDeliveredInChunksOfAtMost64KiB) {
  std::string input(200000, '\0');
  // `i * 7` alone repeats every 256 bytes, and 65536 is a multiple of that, so the full chunks
  // would all look the same. `i / 251` breaks this: at 65536 it adds 261, which leaves 5 in a
  // byte, where byte 0 is 0. A swapped or repeated chunk is therefore noticed.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);
  DeliverAtOnce(1, input);

  ASSERT_EQ(recorder_.chunks.size(), 4u);
  const size_t expected[] = {65536, 65536, 65536, 3392};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(recorder_.chunks[i].conn_id, 1);
    EXPECT_EQ(recorder_.chunks[i].bytes.size(), expected[i]) << "chunk " << i;
  }
  EXPECT_TRUE(recorder_.Received(1) == input);
}

TEST_F(ConnectionTest, CloseInsideTheReadCallbackStopsDelivery) {
  // Closes from inside the first delivery, while 134464 of the 200000 bytes are still waiting; the
  // read handler must stop there and drop them.
  recorder_.after_read = [&](int conn_id, uint64_t) { engine_.Close(conn_id); };
  LogCapture log;
  const std::string input(200000, 'z');
  DeliverAtOnce(1, input);

  EXPECT_EQ(recorder_.chunks.size(), 1u);
  EXPECT_TRUE(recorder_.closes.empty());
  EXPECT_EQ(
      CountLines(log, LinePrefix("DEBUG", "CNetWork::Close",
                                 "force close connet! connector id:1 status:2", kConnectionFile)),
      1);
  EXPECT_FALSE(engine_.Close(1));
  EXPECT_EQ(CountLines(log, LinePrefix("ERROR", "CNetWork::Close",
                                       "connect is null! connector id:1", kConnectionFile)),
            1);
  // The socket is closed when libevent finalises the buffer event, in the
  // next loop pass.
  ClientReader reader(client_);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine_, reader), [&] { return reader.eof; }));
}

TEST_F(ConnectionTest, SendFormsQueuePartsBackToBack) {
  ASSERT_TRUE(engine_.SendData(1, "one|", 4));
  ASSERT_TRUE(engine_.SendData(1, "two", 3, "|", 1));
  ASSERT_TRUE(engine_.SendData(1, "\x04\x00\x00\x00", 4, "\x03\x20\x00\x00", 4, "body", 4));
  // The length 8 is needed because the bytes contain zeros: built from the bare literal, the
  // string would end after `\x04`.
  const std::string expected =
      std::string("one|two|") + std::string("\x04\0\0\0\x03\x20\0\0", 8) + "body";
  EXPECT_EQ(ClientReceives(expected.size()), expected);
}

// The same call on every system: what is queued is on the socket when it
// returns, with no pass of the loop; an id that names nothing is refused.
TEST_F(ConnectionTest, WriteNowWritesTheQueuedBytesWithinTheCall) {
  ASSERT_TRUE(engine_.SendData(conn_id_, "now", 3));
  EXPECT_TRUE(engine_.WriteNow(conn_id_));
  ClientReader reader(client_);
  // The client is polled until the bytes arrive; the engine is not pumped.
  PumpUntil([&] { reader.Poll(); }, [&] { return reader.bytes.size() >= 3; });
  EXPECT_EQ(reader.bytes, "now");
  for (int id : {-1, 0, conn_id_ + 1}) EXPECT_FALSE(engine_.WriteNow(id)) << id;
}

TEST_F(ConnectionTest, SendRefusesANullOrEmptyPartAndSendsNothing) {
  const char part[] = "abcd";
  struct Case {
    const char* label;
    std::function<bool()> send;
    const char* message;
  };
  // The bad part moves through the positions, and the lengths in the message tell which form was
  // called. Pointer and length are both checked. Each form has to check all its parts before
  // queuing the first, or the start of a refused message would go out.
  const Case cases[] = {
      {"one part, null", [&] { return engine_.SendData(1, nullptr, 4); }, "data error, len:4"},
      {"one part, empty", [&] { return engine_.SendData(1, part, 0); }, "data error, len:0"},
      {"two parts, second empty", [&] { return engine_.SendData(1, part, 4, part, 0); },
       "data error, len1:4 len2:0"},
      {"two parts, first null", [&] { return engine_.SendData(1, nullptr, 4, part, 4); },
       "data error, len1:4 len2:4"},
      {"three parts, third empty", [&] { return engine_.SendData(1, part, 4, part, 4, part, 0); },
       "data error, len1:4 len2:4 len3:0"},
      {"three parts, third null, no length",
       [&] { return engine_.SendData(1, part, 4, part, 4, nullptr, 0); },
       "data error, len1:4 len2:4 len3:0"},
      {"three parts, second null",
       [&] { return engine_.SendData(1, part, 4, nullptr, 7, part, 4); },
       "data error, len1:4 len2:7 len3:4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_FALSE(c.send());
    EXPECT_EQ(
        CountLines(log, LinePrefix("DEBUG", "CNetWork::SendData", c.message, kConnectionFile)), 1);
  }
  // Nothing of the refused calls went out ahead of this.
  ASSERT_TRUE(engine_.SendData(1, "ok", 2));
  EXPECT_EQ(ClientReceives(2), "ok");
}

TEST_F(ConnectionTest, UnknownIdsAreReportedWithUnsignedNumbers) {
  // Opens and closes a second connection so that slot 2 exists but is empty. The table does not
  // shrink, so its length stays at 3.
  int other = -1;
  ASSERT_EQ(Accept(&other), 2);
  ASSERT_TRUE(engine_.Close(2));
  network_test::CloseClient(other);
  const std::string length = "3";  // slot 0 and two connections

  struct Case {
    const char* label;
    int id;
    std::string message;
  };
  // Ids 0 to 2 are inside the table, so 0 and 2 reach the message for an empty slot, while 3 and
  // -1 fail the range check. -1 is printed as an unsigned 64-bit number, 2^64 - 1.
  const Case cases[] = {
      {"negative", -1, "connector id error! connector id:18446744073709551615 container:" + length},
      {"beyond the table", 3, "connector id error! connector id:3 container:" + length},
      {"slot 0", 0, "connect is null! connector id:0"},
      {"closed", 2, "connect is null! connector id:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_FALSE(engine_.SendData(c.id, "x", 1));
    EXPECT_FALSE(engine_.SendData(c.id, "x", 1, "y", 1));
    EXPECT_FALSE(engine_.SendData(c.id, "x", 1, "y", 1, "z", 1));
    EXPECT_FALSE(engine_.Shutdown(c.id));
    EXPECT_FALSE(engine_.Close(c.id));
    // One line comes from each of the three SendData forms.
    EXPECT_EQ(
        CountLines(log, LinePrefix("DEBUG", "CNetWork::SendData", c.message, kConnectionFile)), 3);
    EXPECT_EQ(
        CountLines(log, LinePrefix("ERROR", "CNetWork::Shutdown", c.message, kConnectionFile)), 1);
    EXPECT_EQ(CountLines(log, LinePrefix("ERROR", "CNetWork::Close", c.message, kConnectionFile)),
              1);
  }
}

// Shutdown ends only the sending direction: the client sees the end of the stream but can still
// send, and the connection stays in place until the peer closes.
TEST_F(ConnectionTest, AfterShutdownPeerDataStillArrivesThenPeerCloseReports) {
  ASSERT_TRUE(engine_.Shutdown(1));
  ClientReader reader(client_);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine_, reader), [&] { return reader.eof; }));
  ASSERT_TRUE(network_test::SendAll(client_, "after shutdown"));
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return recorder_.Received(1) == "after shutdown"; }));
  EXPECT_TRUE(recorder_.closes.empty());
  network_test::CloseClient(client_);
  client_ = -1;
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return !recorder_.closes.empty(); }));
  for (int pass = 0; pass < 20; ++pass) engine_.Dispatch(true);
  EXPECT_EQ(recorder_.closes.size(), 1u);
}

// The reply is queued when Shutdown is called, and the end of the stream must follow its last
// byte. Ending the direction at once could leave the client with fewer than 3145728 bytes.
TEST_F(ConnectionTest, ShutdownWaitsForQueuedBytes) {
  const std::string reply(3u << 20, 'r');
  ASSERT_TRUE(engine_.SendData(1, reply.data(), reply.size()));
  ASSERT_TRUE(engine_.Shutdown(1));
  ClientReader reader(client_);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine_, reader), [&] { return reader.eof; }));
  EXPECT_EQ(reader.bytes.size(), reply.size());
  EXPECT_TRUE(recorder_.closes.empty());
}

TEST_F(ConnectionTest, PeerResetReportsCloseWithoutALine) {
  // Lingering switched on with a time of zero makes close send a reset instead of the normal end
  // of stream.
  const linger abort_on_close{1, 0};
  ASSERT_EQ(setsockopt(client_, SOL_SOCKET, SO_LINGER,
                       reinterpret_cast<const char*>(&abort_on_close), sizeof(abort_on_close)),
            0);
  // Unread data makes the engine's next write meet the reset, too.
  ASSERT_TRUE(engine_.SendData(1, "pending", 7));
  LogCapture log;
  network_test::CloseClient(client_);
  client_ = -1;
  ASSERT_TRUE(PumpUntil(Pass(engine_), [&] { return !recorder_.closes.empty(); }));
  EXPECT_EQ(recorder_.closes[0].conn_id, 1);
  EXPECT_EQ(recorder_.closes[0].addr, "127.0.0.1");
  EXPECT_EQ(CountLines(log, "DEBUG, (NetWork::on_event)"), 0);
}

TEST_F(ConnectionTest, HandlersLogTheirLines) {
  const int local_port = engine_.GetServerPort(listener_id_);
  const int peer_port = network_test::LocalPort(client_);
  ConnectorCtx* ctx = CNetWorkTestAccess::Connector(engine_, 1);
  LogCapture log;
  // Without a context the handlers have only the buffer event to go by: the read and write lines
  // give the socket's local address, the event line just its bits.
  CNetWorkTestAccess::OnRead(Bev(1), nullptr);
  CNetWorkTestAccess::OnWrite(Bev(1), nullptr);
  CNetWorkTestAccess::OnEvent(Bev(1), BEV_EVENT_EOF, nullptr);
  // In libevent's bits this is 1 + 64, the 65 of the expected line; BEV_EVENT_EOF alone is 16.
  CNetWorkTestAccess::OnEvent(Bev(1), BEV_EVENT_READING | BEV_EVENT_TIMEOUT, ctx);
  // With kConnected, an end of stream would release the connection. Status 7 makes the handler log
  // the event and keep it, so the same context can be used again.
  ctx->status = static_cast<ConnectStatus>(7);
  CNetWorkTestAccess::OnEvent(Bev(1), BEV_EVENT_EOF, ctx);
  // Set right before the call, because the handler takes its text from the last socket error, and
  // a socket call in between could replace it.
  EVUTIL_SET_SOCKET_ERROR(network_test::kConnectionReset);
  CNetWorkTestAccess::OnEvent(Bev(1), BEV_EVENT_ERROR, ctx);
  ctx->status = kConnected;

  const std::string local = "127.0.0.1:" + std::to_string(local_port);
  const std::string peer = "127.0.0.1:" + std::to_string(peer_port);
  struct Case {
    const char* level;
    const char* function;
    std::string message;
  };
  const Case cases[] = {
      {"ERROR", "NetWork::on_read", "ctx is null! addr:" + local},
      {"ERROR", "NetWork::on_write", "ctx is null! addr:" + local},
      {"ERROR", "NetWork::on_event", "ctx is null! events:16"},
      {"DEBUG", "NetWork::on_event", "get unknown event 65 addr " + peer},
      {"DEBUG", "NetWork::on_event", "Connection closed! addr " + peer + " connect status:7"},
      {"DEBUG", "NetWork::on_event",
       "got an error on the connection: " +
           network_test::SocketErrorText(network_test::kConnectionReset) + " addr " + peer +
           " connect status:7"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CountLines(log, LinePrefix(c.level, c.function, c.message, kConnectionFile)), 1)
        << c.message;
  // None of these released the connection.
  ASSERT_TRUE(engine_.SendData(1, "alive", 5));
  EXPECT_EQ(ClientReceives(5), "alive");
  EXPECT_TRUE(recorder_.closes.empty());
}

}  // namespace
