// Outbound connections to local listeners, closed ports and names that
// cannot resolve; nothing leaves the machine.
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

// The tests pass these names to LinePrefix, so an expected log line must also come from the right
// source file. The "connect ok!" line carries the connection file's name, while the connector
// queries and refusals carry the connector file's.
constexpr char kConnectorFile[] = "network_connector.cpp";
constexpr char kConnectionFile[] = "network_connection.cpp";

// Passes the recorder as the owner of all three callbacks, so whatever the engine reports ends up
// in its vectors. Returns the connection id, or -1 when the request is refused before any attempt
// starts. A failure that comes later arrives through OnConnect instead.
int Connect(CNetWork& engine, Recorder& recorder, const char* addr, int port) {
  return engine.ConnectServer(addr, port, &Recorder::OnConnect, &Recorder::OnClose,
                              &Recorder::OnRead, &recorder);
}

// Listens on loopback with a plain socket that the test accepts from itself.
class PlainListener {
 public:
  // The port field stays zero from the initializer, so the system picks a free port at bind, and
  // port() reads it back. Tests therefore never compete for a fixed number.
  explicit PlainListener(int family = AF_INET) {
    fd_ = static_cast<int>(socket(family, SOCK_STREAM, 0));
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(*in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*in4);
    }
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), length);
    // From here on the system completes handshakes by itself and queues them, so an outbound
    // connect succeeds even if the test never calls Accept.
    listen(fd_, 8);
  }
  ~PlainListener() { network_test::CloseClient(fd_); }
  int port() const { return network_test::LocalPort(fd_); }
  // The socket is blocking, so this waits if no connection is queued. Call it only after the
  // engine has reported a successful connect. The caller owns the returned descriptor and must
  // close it.
  int Accept() const { return static_cast<int>(accept(fd_, nullptr, nullptr)); }
  // A listening socket becomes readable when a connection waits to be accepted, so this asks
  // without blocking or taking the connection.
  bool HasPending() const { return network_test::ReadableNow(fd_); }

 private:
  int fd_;
};

TEST(NetworkConnector, ConnectToALocalListener) {
  LogCapture log;
  CNetWork engine;
  Recorder recorder;
  PlainListener listener;
  const int id = Connect(engine, recorder, "127.0.0.1", listener.port());
  // The first id of a fresh engine is 1, because slot 0 stays null.
  ASSERT_EQ(id, 1);
  // Status 1 means the attempt is still under way, 2 that it is connected, and 0 that no such
  // connector exists.
  EXPECT_EQ(engine.GetConnectorStatus(id), 1);
  // The result must come from a later dispatch pass, never from inside ConnectServer, since the
  // caller does not have the id yet at that point.
  EXPECT_TRUE(recorder.connects.empty());

  const int fd = static_cast<int>(engine.GetConnectorSock(id));
  int nodelay = 0;
  socklen_t length = sizeof(nodelay);
  // Winsock takes the option buffer as char*, and POSIX takes void*, so the cast lets one call
  // compile on both.
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &length),
            0);
  // Only non-zero is required, since a platform may report an enabled option as a value other than
  // 1.
  EXPECT_NE(nodelay, 0);

  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.connects.empty(); }));
  EXPECT_EQ(recorder.connects[0].conn_id, id);
  EXPECT_EQ(recorder.connects[0].success, 1);
  EXPECT_EQ(recorder.connects[0].addr, "127.0.0.1");
  EXPECT_EQ(recorder.connects[0].port, listener.port());
  EXPECT_EQ(engine.GetConnectorStatus(id), 2);
  EXPECT_EQ(
      CountLines(log, LinePrefix("DEBUG", "NetWork::on_event",
                                 "connect ok! addr 127.0.0.1:" + std::to_string(listener.port()),
                                 kConnectionFile)),
      1);

  // The connect event has already been seen, so the connection is in the listener's queue and
  // Accept returns at once.
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(engine.SendData(id, "ping", 4));
  ClientReader reader(peer);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine, reader), [&] { return reader.bytes == "ping"; }));
  ASSERT_TRUE(network_test::SendAll(peer, "pong"));
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.Received(id) == "pong"; }));
  network_test::CloseClient(peer);
}

TEST(NetworkConnector, FailedConnectsReportZeroAndReleaseTheId) {
  // The case relies on nothing listening here, so that loopback refuses the connection.
  const int closed_port = test_support::FreePort();
  ASSERT_GT(closed_port, 0);
  // One label longer than 63 characters is refused without asking a resolver.
  const std::string unresolvable = std::string(70, 'q') + ".invalid";
  struct Case {
    const char* label;
    std::string addr;
    int port;
  };
  const Case cases[] = {
      {"closed port", "127.0.0.1", closed_port},
      {"name that does not resolve", unresolvable, 7500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    CNetWork engine;
    Recorder recorder;
    const int id = Connect(engine, recorder, c.addr.c_str(), c.port);
    ASSERT_EQ(id, 1);
    // Even a name that can never resolve gets an id and status 1 first. The failure is reported
    // only by the callback.
    EXPECT_EQ(engine.GetConnectorStatus(id), 1);
    ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.connects.empty(); }));
    EXPECT_EQ(recorder.connects[0].conn_id, id);
    EXPECT_EQ(recorder.connects[0].success, 0);
    EXPECT_EQ(recorder.connects[0].addr, c.addr.substr(0, 64));
    EXPECT_EQ(recorder.connects[0].port, c.port);
    EXPECT_EQ(CountLines(log, "DEBUG, (NetWork::on_event) connect failed! "), 1);
    // This query finds the slot already empty and logs the line counted next. Asking a second time
    // would make that count 2.
    EXPECT_EQ(engine.GetConnectorStatus(id), 0);
    EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", "CNetWork::GetConnectorStatus",
                                         "connector is null! id:1", kConnectorFile)),
              1);
    // A connection that never opened reports its end through OnConnect alone, with no close to
    // follow.
    EXPECT_TRUE(recorder.closes.empty());
  }
}

TEST(NetworkConnector, RefusedRequestsLeaveNothingBehind) {
  CNetWork engine;
  Recorder recorder;
  PlainListener listener;
  struct Case {
    const char* label;
    const char* addr;
    int port;
    const char* message;
  };
  // Ports outside 1 to 65535 must be refused, not wrapped: cut to 16 bits, 70000 would become 4464
  // and -5 would become 65531.
  const Case cases[] = {
      {"port 0", "127.0.0.1", 0, "bufferevent_socket_connect"},
      {"port above 65535", "127.0.0.1", 70000, "bufferevent_socket_connect"},
      {"negative port", "127.0.0.1", -5, "bufferevent_socket_connect"},
      {"null address", nullptr, 7500, "addr is null!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(Connect(engine, recorder, c.addr, c.port), -1);
    EXPECT_EQ(
        CountLines(log, LinePrefix("ERROR", "CNetWork::ConnectServer", c.message, kConnectorFile)),
        1);
  }
  // Gives a late callback from a refused request the chance to appear. The engine is shared by all
  // the cases, so a slot kept by one of them would also show as an id other than 1 below.
  for (int pass = 0; pass < 10; ++pass) engine.Dispatch(true);
  EXPECT_TRUE(recorder.connects.empty());
  EXPECT_EQ(Connect(engine, recorder, "127.0.0.1", listener.port()), 1);
}

TEST(NetworkConnector, SharesTheConnectionTableWithAcceptedConnections) {
  CNetWork engine;
  Recorder recorder;
  const int listener_id = network_test::StartLoopback(engine, recorder);
  const int port = engine.GetServerPort(listener_id);
  const int client = network_test::ConnectAccepted(engine, recorder, port);
  ASSERT_GE(client, 0);
  EXPECT_EQ(recorder.accepts[0].conn_id, 1);

  // The engine connects to itself: the outbound side is 2, its accepted
  // side 3.
  EXPECT_EQ(Connect(engine, recorder, "127.0.0.1", port), 2);
  // Both ends live in this engine and their events may come in either order, so wait for both. The
  // second accept is the engine's own connection, the first being the plain client.
  ASSERT_TRUE(PumpUntil(
      Pass(engine), [&] { return recorder.connects.size() == 1 && recorder.accepts.size() == 2; }));
  EXPECT_EQ(recorder.accepts[1].conn_id, 3);
  // Accepted connections answer the connector queries too.
  EXPECT_EQ(engine.GetConnectorStatus(1), 2);
  EXPECT_GE(engine.GetConnectorSock(1), 0);

  // Ids are free as soon as Close returns and come back in reverse: 1 then 3 are released, 3 then
  // 1 are handed out. No dispatch runs in between, so no newly accepted connection can take one of
  // them.
  ASSERT_TRUE(engine.Close(1));
  ASSERT_TRUE(engine.Close(3));
  EXPECT_EQ(Connect(engine, recorder, "127.0.0.1", port), 3);
  EXPECT_EQ(Connect(engine, recorder, "127.0.0.1", port), 1);
  network_test::CloseClient(client);
}

TEST(NetworkConnector, DisconnectShowsEndOfStreamThenOneCloseAndNoReconnect) {
  CNetWork engine;
  Recorder recorder;
  PlainListener listener;
  const int id = Connect(engine, recorder, "127.0.0.1", listener.port());
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.connects.empty(); }));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  ASSERT_TRUE(engine.DisconnectServer(id));
  ClientReader reader(peer);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine, reader), [&] { return reader.eof; }));
  // The peer has seen the end of the stream, but the close is reported only once the peer closes
  // its side too.
  EXPECT_TRUE(recorder.closes.empty());
  network_test::CloseClient(peer);
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.closes.empty(); }));
  // Further passes, so that a second close or a new connect would have time to show.
  for (int pass = 0; pass < 50; ++pass) engine.Dispatch(true);
  EXPECT_EQ(recorder.closes.size(), 1u);
  EXPECT_EQ(recorder.closes[0].conn_id, id);
  EXPECT_EQ(recorder.connects.size(), 1u);
  EXPECT_EQ(engine.GetConnectorStatus(id), 0);
  // The only connection was already taken off the queue by Accept, so anything pending now would
  // be a new one.
  EXPECT_FALSE(listener.HasPending()) << "the engine connected again by itself";
}

TEST(NetworkConnector, EndOfStreamReportsTheWholeAddress) {
  if (!network_test::CanBindIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  CNetWork engine;
  Recorder recorder;
  PlainListener listener(AF_INET6);
  // Eight groups of four digits and seven colons make 39 characters. The close must report this
  // spelling in full, neither cut nor shortened to "::1".
  const std::string spelled_out = "0000:0000:0000:0000:0000:0000:0000:0001";
  const int id = Connect(engine, recorder, spelled_out.c_str(), listener.port());
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.connects.empty(); }));
  ASSERT_EQ(recorder.connects[0].success, 1);
  // Closing the accepted side at once is what gives the engine its end of stream.
  network_test::CloseClient(listener.Accept());
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.closes.empty(); }));
  EXPECT_EQ(recorder.closes[0].conn_id, id);
  EXPECT_EQ(recorder.closes[0].addr, spelled_out);
}

TEST(NetworkConnector, QueriesReportIdErrorsAndNullEntries) {
  CNetWork engine;
  struct Case {
    const char* label;
    int id;
    const char* message;
  };
  // A fresh table ends before id 4, so -1 and 4 fail the range check, while 0 is in range but
  // holds no entry and gets the other message.
  const Case cases[] = {
      {"negative", -1, "id error! id:-1"},
      {"beyond the table", 4, "id error! id:4"},
      {"slot 0", 0, "connector is null! id:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(engine.GetConnectorSock(c.id), -1);
    EXPECT_FALSE(engine.DisconnectServer(c.id));
    EXPECT_EQ(engine.GetConnectorStatus(c.id), 0);
    for (const char* function : {"CNetWork::GetConnectorSock", "CNetWork::DisconnectServer",
                                 "CNetWork::GetConnectorStatus"})
      EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", function, c.message, kConnectorFile)), 1)
          << function;
    // Three queries give three lines in all, so none of them logs anything beyond the expected
    // message.
    EXPECT_EQ(log.Lines().size(), 3u);
  }
}

}  // namespace
