// What peers can make the engine hold: a peer that ends its stream still
// gets every reply, the cap on connections, the budget for queued output,
// keep-alive on accepted sockets, a reset peer let go without reading all
// it sent, and the counters of what the engine did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

// Requests carry no framing: only their length counts, so a test can send n * 1024 bytes of filler
// as n requests.
constexpr size_t kRequestBytes = 1024;

// Answers every whole 1 KiB request with `reply_bytes` bytes of its own.
struct Answerer {
  // Not owned, and must be set before Listen, since both Listen and OnRead go through it.
  CNetWork* engine = nullptr;
  size_t reply_bytes = 64 * 1024;
  // Bytes received that do not yet make a whole request. There is one buffer for the whole server,
  // not one per connection, so an Answerer serves one client at a time.
  std::string pending;
  // Counts the requests answered and also picks the letter the next reply is filled with.
  size_t answered = 0;
  Recorder recorder;

  // The stream may deliver part of a request or several at once, so the bytes are gathered first
  // and then taken off in whole requests. A read of 2500 bytes into an empty buffer gives two
  // replies and leaves 452 bytes for the next call.
  static bool OnRead(void* owner, int conn_id, const char* data, uint64_t count) {
    auto* self = static_cast<Answerer*>(owner);
    self->pending.append(data, count);
    while (self->pending.size() >= kRequestBytes) {
      self->pending.erase(0, kRequestBytes);
      // The first reply is all 'a', the second all 'b', and the 27th starts over at 'a'.
      const std::string reply(self->reply_bytes, static_cast<char>('a' + self->answered % 26));
      self->engine->SendData(conn_id, reply.data(), reply.size());
      ++self->answered;
    }
    return true;
  }
  // The engine hands back the owner given to StartServer, which is the Answerer, while the
  // Recorder's callbacks expect a Recorder. This one and OnClose pass on the inner recorder in its
  // place.
  static bool OnAccept(void* owner, int listener_id, int conn_id, const char* addr, int32_t port) {
    return Recorder::OnAccept(&static_cast<Answerer*>(owner)->recorder, listener_id, conn_id, addr,
                              port);
  }
  static bool OnClose(void* owner, int conn_id, const char* addr, int32_t port) {
    return Recorder::OnClose(&static_cast<Answerer*>(owner)->recorder, conn_id, addr, port);
  }
  // Port 0 lets the system pick a free port, so the port really bound has to be asked for
  // afterwards.
  int Listen() {
    const int id = engine->StartServer("127.0.0.1", 0, &OnAccept, &OnClose, &OnRead, this);
    return engine->GetServerPort(id);
  }
};

#if !defined(_WIN32)
// Ends only the sending direction: the service reads an end of stream, while this side can still
// receive replies.
void ShutdownSending(int fd) { shutdown(fd, SHUT_WR); }
void ResetClient(int fd) {
  // Lingering switched on with a time of zero makes close() abort the connection with a reset
  // instead of the ordinary end of stream.
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
  close(fd);
}
#else
void ShutdownSending(int fd) { shutdown(static_cast<SOCKET>(fd), SD_SEND); }
#endif

// One row of the half-close test: how the engine times its writes, how many requests are sent and
// how large each reply is.
struct HalfCloseCase {
  const char* label;
  WriteTiming timing;
  size_t requests;
  size_t reply_bytes;
};

// The peer sends its requests, ends its stream and only then starts
// reading: every reply still arrives, whole, before the service's end.
TEST(NetworkPeerLimits, PeerThatEndsItsStreamGetsEveryReplyThenTheClose) {
  // Each write timing is tried with both shapes of output: 2000 replies of 64 bytes make only
  // 128,000 bytes in many sends, while 40 replies of 256 KiB make 10 MiB, which has to wait in
  // queues while the peer is not reading.
  const HalfCloseCase cases[] = {
      {"next pass, many small replies", WriteTiming::kNextPass, 2000, 64},
      {"next pass, large replies", WriteTiming::kNextPass, 40, 256 * 1024},
      {"after read, many small replies", WriteTiming::kAfterRead, 2000, 64},
      {"after read, large replies", WriteTiming::kAfterRead, 40, 256 * 1024},
  };
  for (const HalfCloseCase& c : cases) {
    SCOPED_TRACE(c.label);
    CNetWork engine(c.timing);
    Answerer server;
    server.engine = &engine;
    server.reply_bytes = c.reply_bytes;
    // The listener exists before the client connects, because Listen runs while the arguments are
    // evaluated. No pass is needed yet: the kernel completes the connection and holds it until the
    // engine accepts.
    const int client = network_test::ConnectClient("127.0.0.1", server.Listen());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(network_test::SendAll(client, std::string(c.requests * kRequestBytes, 'r')));
    ShutdownSending(client);
    // The service sees the end before the peer reads anything.
    ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return server.answered == c.requests; }));
    // Answering the last request does not prove that the end of the stream was read. These extra
    // passes let the engine meet it while the client is still taking nothing.
    for (int pass = 0; pass < 20; ++pass) engine.Dispatch(true);

    ClientReader reader(client);
    // The end of file seen here is the service's own close, so everything received before it is
    // the full output of the connection.
    ASSERT_TRUE(PumpUntil(
        PassAndRead(engine, reader), [&] { return reader.eof; }, std::chrono::seconds(30)));
    // A reply lost or cut at the close shows up as a shorter total; the first case must give
    // exactly 2000 * 64 = 128,000 bytes.
    EXPECT_EQ(reader.bytes.size(), c.requests * c.reply_bytes);
    ASSERT_EQ(server.recorder.closes.size(), 1u);
    // The only client has connector id 1. Besides reporting the close, the engine must no longer
    // hold a connector under that id.
    EXPECT_EQ(CNetWorkTestAccess::Connector(engine, 1), nullptr);
    network_test::CloseClient(client);
  }
}

TEST(NetworkPeerLimits, PeerThatEndsItsStreamAndNeverReadsIsClosedAfterTheDrainTimeOut) {
  LogCapture log;
  PeerLimits limits;
  // Kept at one second so that the test waits briefly; the 20 seconds allowed below are only a
  // ceiling for a slow machine.
  limits.drain_timeout_seconds = 1;
  CNetWork engine(WriteTiming::kNextPass, limits);
  Answerer server;
  server.engine = &engine;
  // With 14 requests this queues 14 MiB of replies for a client that never reads.
  server.reply_bytes = 1024 * 1024;
  const int client = network_test::ConnectClient("127.0.0.1", server.Listen());
  ASSERT_GE(client, 0);
  // More than the sockets' buffers take, less than the output mark at which
  // the engine would stop reading (and so never see the end).
  ASSERT_TRUE(network_test::SendAll(client, std::string(14 * kRequestBytes, 'r')));
  ShutdownSending(client);
  ASSERT_TRUE(PumpUntil(
      Pass(engine), [&] { return !server.recorder.closes.empty(); }, std::chrono::seconds(20)));
  // The close alone could have another cause, so the log line is checked to show that it came from
  // replies not taken. The space after the id keeps id 10 and the like from matching.
  EXPECT_EQ(
      CountLines(log, "DEBUG, (NetWork::on_event) replies not taken, closing! connector id:1 "), 1);
  network_test::CloseClient(client);
}

TEST(NetworkPeerLimits, ConnectionsPastTheCapAreClosedAtOnceAndCountedInOneRun) {
  LogCapture log;
  PeerLimits limits;
  limits.max_connections = 2;
  CNetWork engine(WriteTiming::kNextPass, limits);
  Recorder recorder;
  const int port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  const int first = network_test::ConnectClient("127.0.0.1", port);
  const int second = network_test::ConnectClient("127.0.0.1", port);
  // Both places must be taken before the next clients connect, or one of those could get in.
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.accepts.size() == 2; }));

  int refused[3];
  // These connects can succeed although the cap is reached, because the kernel completes them
  // before the engine accepts. A refusal therefore appears to the client as an end of file without
  // data, not as a failed connect.
  for (int& fd : refused) fd = network_test::ConnectClient("127.0.0.1", port);
  for (int fd : refused) {
    ClientReader reader(fd);
    ASSERT_TRUE(PumpUntil(PassAndRead(engine, reader), [&] { return reader.eof; }));
    EXPECT_TRUE(reader.bytes.empty());
    network_test::CloseClient(fd);
  }
  // A refused connection never reaches the accept callback, so the owner still knows of two.
  EXPECT_EQ(recorder.accepts.size(), 2u);
  // Three refusals in a row give one warning, not three.
  EXPECT_EQ(CountLines(log,
                       "WARN, (NetWork::on_accept) too many connections, closing new ones! "
                       "max_connections:2 listener address 127.0.0.1:" +
                           std::to_string(port) + " network_peer_limits.cpp:"),
            1);

  // The peers already connected are served as before.
  ASSERT_TRUE(network_test::SendAll(first, "still here"));
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.Received(1) == "still here"; }));

  // Once one leaves, a new one is accepted and the run of refusals ends.
  network_test::CloseClient(second);
  // The engine must have handled the departure before the next connect, or the cap would still be
  // full and the new client refused.
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.closes.size() == 1; }));
  const int later = network_test::ConnectAccepted(engine, recorder, port);
  ASSERT_GE(later, 0);
  // The count covers the whole run: the three clients refused above.
  EXPECT_EQ(CountLines(log,
                       "INFO, (NetWork::on_accept) accepting again, refused:3 listener "
                       "address 127.0.0.1:" +
                           std::to_string(port) + " network_peer_limits.cpp:"),
            1);
  network_test::CloseClient(first);
  network_test::CloseClient(later);
}

// Expects the engine to close `fd` at once, with nothing sent.
void ExpectClosedAtOnce(CNetWork& engine, int fd) {
  // A fatal assertion in a helper returns from the helper only; the calling test records the
  // failure and goes on.
  ASSERT_GE(fd, 0);
  ClientReader reader(fd);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine, reader), [&] { return reader.eof; }));
  EXPECT_TRUE(reader.bytes.empty());
  network_test::CloseClient(fd);
}

TEST(NetworkPeerLimits, PastTheCapOfOneAddressItsNewConnectionsAreClosedAndOthersGetIn) {
  LogCapture log;
  PeerLimits limits;
  limits.max_connections_per_address = 2;
  CNetWork engine(WriteTiming::kNextPass, limits);
  Recorder recorder;
  const int port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  const std::string listener = "listener address 127.0.0.1:" + std::to_string(port);
  // Each client is accepted before the next one connects, so the order of recorder.accepts matches
  // the order here and the ids below belong to the right sockets.
  const int first = network_test::ConnectAccepted(engine, recorder, port);
  const int second = network_test::ConnectAccepted(engine, recorder, port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const int first_id = recorder.accepts[0].conn_id;
  const int second_id = recorder.accepts[1].conn_id;

  for (int i = 0; i < 2; ++i)
    ExpectClosedAtOnce(engine, network_test::ConnectClient("127.0.0.1", port));
  // The last argument is the address the client connects from. Using a second loopback address
  // gives the engine a different peer on the same machine.
  const int other = network_test::ConnectAccepted(engine, recorder, port, "127.0.0.2");
  ASSERT_GE(other, 0) << "another address gets in";
  EXPECT_EQ(recorder.accepts.back().addr, "127.0.0.2");
  EXPECT_EQ(recorder.accepts.size(), 3u);
  EXPECT_EQ(CountLines(log, LinePrefix("WARN", "NetWork::on_accept",
                                       "too many connections from one address, closing its new "
                                       "ones! max_connections_per_address:2 remote address "
                                       "127.0.0.1 " +
                                           listener,
                                       "peer_address_limit.cpp")),
            1)
      << "one line for the run";

  // Both addresses are served.
  ASSERT_TRUE(network_test::SendAll(first, "still here"));
  ASSERT_TRUE(network_test::SendAll(other, "from elsewhere"));
  const int other_id = recorder.accepts[2].conn_id;
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] {
    return recorder.Received(first_id) == "still here" &&
           recorder.Received(other_id) == "from elsewhere";
  }));

  // One leaves: the address gets in again, and the run's count is told.
  network_test::CloseClient(second);
  // The place is free only once the engine has seen the close; connecting the third client earlier
  // could add another refusal.
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.closes.size() == 1; }));
  EXPECT_EQ(recorder.closes[0].conn_id, second_id);
  const int third = network_test::ConnectAccepted(engine, recorder, port);
  ASSERT_GE(third, 0);
  // The number is that of the two connections refused in the loop above.
  EXPECT_EQ(CountLines(log, LinePrefix("INFO", "NetWork::on_accept",
                                       "accepting again from one address, refused:2 remote "
                                       "address 127.0.0.1 " +
                                           listener,
                                       "peer_address_limit.cpp")),
            1);

  // A run that ends with the address's last connection is told then.
  ExpectClosedAtOnce(engine, network_test::ConnectClient("127.0.0.1", port));
  // The refusal just before this started a new run with a count of one. Closing both remaining
  // connections of the address leaves no later accept to report it, so the line comes from the
  // close path instead.
  network_test::CloseClient(first);
  network_test::CloseClient(third);
  // The three closes are those of second, first and third; refused connections do not appear among
  // them.
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.closes.size() == 3; }));
  EXPECT_EQ(CountLines(log, LinePrefix("INFO", "NetWork::on_close",
                                       "no connection left from one address, refused:1 remote "
                                       "address 127.0.0.1",
                                       "peer_address_limit.cpp")),
            1);
  // Two refusals in the first run and one in the second. They are counted apart from refusals at
  // the overall cap, which stay at zero.
  EXPECT_EQ(engine.counters().refused_per_address, 3u);
  EXPECT_EQ(engine.counters().refused_over_cap, 0u);
  EXPECT_EQ(engine.accepted_alive(), 1);
  network_test::CloseClient(other);
}

// A dual-stack listener sees an IPv4 peer as an IPv4-mapped IPv6 address:
// it is the same peer as on an IPv4 listener, and shares its count.
TEST(NetworkPeerLimits, AnIpv4MappedPeerCountsAsItsIpv4Address) {
  PeerLimits limits;
  // With a cap of one, a single connection through the mapped listener is enough to show whether
  // the IPv4 listener shares its count.
  limits.max_connections_per_address = 1;
  CNetWork engine(WriteTiming::kNextPass, limits);
  Recorder recorder;
  const int ipv4_port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  // A listener bound to the mapped form of the loopback address makes the engine see its IPv4
  // clients in that form. Systems that do not allow this skip the test.
  const int mapped_listener = network_test::StartLoopback(engine, recorder, "::ffff:127.0.0.1");
  if (mapped_listener < 0) GTEST_SKIP() << "no IPv4-mapped listener on this system";
  const int mapped_port = engine.GetServerPort(mapped_listener);

  const int on_mapped = network_test::ConnectAccepted(engine, recorder, mapped_port);
  ASSERT_GE(on_mapped, 0);
  ASSERT_EQ(recorder.accepts[0].addr, "::ffff:127.0.0.1") << "seen as mapped";
  // Refused although this listener has no connection of its own: the one held through the mapped
  // listener fills the address's place. The next line checks the same on the mapped listener
  // itself.
  ExpectClosedAtOnce(engine, network_test::ConnectClient("127.0.0.1", ipv4_port));
  ExpectClosedAtOnce(engine, network_test::ConnectClient("127.0.0.1", mapped_port));
  const int other = network_test::ConnectAccepted(engine, recorder, ipv4_port, "127.0.0.2");
  EXPECT_GE(other, 0);
  EXPECT_EQ(engine.counters().refused_per_address, 2u);
  network_test::CloseClient(on_mapped);
  // The check above is not fatal, so the socket may be -1 here.
  if (other >= 0) network_test::CloseClient(other);
}

// Without the key nothing is counted per address: many connections from
// one address are all kept.
TEST(NetworkPeerLimits, WithoutAPerAddressCapOneAddressMayHoldMany) {
  CNetWork engine(WriteTiming::kNextPass, PeerLimits());
  Recorder recorder;
  const int port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  int clients[8];
  for (int& fd : clients) {
    fd = network_test::ConnectAccepted(engine, recorder, port);
    ASSERT_GE(fd, 0);
  }
  EXPECT_EQ(engine.accepted_alive(), 8);
  EXPECT_EQ(engine.counters().refused_per_address, 0u);
  for (int fd : clients) network_test::CloseClient(fd);
}

// One run through every event the engine counts: two peers kept, one
// refused at the cap, a few bytes each way through every send form, a peer
// paused for not reading, and one close.
TEST(NetworkPeerLimits, CountersFollowWhatTheEngineDid) {
  PeerLimits limits;
  limits.max_connections = 2;
  CNetWork engine(WriteTiming::kNextPass, limits);
  Recorder recorder;
  const int port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  const int reader = network_test::ConnectAccepted(engine, recorder, port);
  const int stalled = network_test::ConnectAccepted(engine, recorder, port);
  ASSERT_GE(reader, 0);
  ASSERT_GE(stalled, 0);
  const int reader_id = recorder.accepts[0].conn_id;
  const int stalled_id = recorder.accepts[1].conn_id;
  const int refused = network_test::ConnectClient("127.0.0.1", port);
  ClientReader refused_reader(refused);
  // Waiting for the end of file makes sure that the refusal has happened before the counters are
  // read.
  ASSERT_TRUE(PumpUntil(PassAndRead(engine, refused_reader), [&] { return refused_reader.eof; }));

  ASSERT_TRUE(network_test::SendAll(reader, "hello"));
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.Received(reader_id) == "hello"; }));
  // The three send forms take one, two or three buffers and add 3, 4 and 3 bytes to bytes_sent.
  EXPECT_TRUE(engine.SendData(reader_id, "abc", 3));
  EXPECT_TRUE(engine.SendData(reader_id, "ab", 2, "cd", 2));
  EXPECT_TRUE(engine.SendData(reader_id, "a", 1, "b", 1, "c", 1));
  // A null buffer with a length of 4 is turned down, and the sum expected below shows that it adds
  // nothing to bytes_sent.
  EXPECT_FALSE(engine.SendData(reader_id, nullptr, 4));
  // Past the high mark at once: the peer has not read any of it.
  const std::string bulk(kOutputHighMarkBytes + 1, 'x');
  // The whole bulk is expected in bytes_sent although its peer reads nothing: the counter follows
  // what the engine took for sending, not what the peer received.
  EXPECT_TRUE(engine.SendData(stalled_id, bulk.data(), bulk.size()));

  network_test::CloseClient(reader);
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.closes.size() == 1; }));

  // A reference to the engine's own counters, so the table below copies their values as they stand
  // after the close.
  const EngineCounters& counters = engine.counters();
  struct Expected {
    const char* label;
    uint64_t counted;
    uint64_t expected;
  };
  const Expected table[] = {
      {"accepted", counters.accepted, 2},
      {"closed", counters.closed, 1},
      {"refused_over_cap", counters.refused_over_cap, 1},
      {"bytes_received", counters.bytes_received, 5},
      {"bytes_sent", counters.bytes_sent, 3 + 4 + 3 + bulk.size()},
      {"paused_by_output", counters.paused_by_output, 1},
  };
  for (const Expected& row : table) EXPECT_EQ(row.counted, row.expected) << row.label;
  // Two accepted less one closed; the refused connection was never among them.
  EXPECT_EQ(engine.accepted_alive(), 1);
  network_test::CloseClient(refused);
  network_test::CloseClient(stalled);
}

TEST(NetworkPeerLimits, OverTheOutputBudgetTheConnectionHoldingTheMostIsClosed) {
  LogCapture log;
  PeerLimits limits;
  // The two sends below queue 1 + 20 = 21 MiB against a budget of 8 MiB. Closing the larger
  // connection leaves 1 MiB, so one close is enough.
  limits.output_budget_bytes = 8u << 20;
  CNetWork engine(WriteTiming::kNextPass, limits);
  Recorder recorder;
  const int port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  const int small = network_test::ConnectClient("127.0.0.1", port);
  const int large = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.accepts.size() == 2; }));
  const int small_id = recorder.accepts[0].conn_id;
  const int large_id = recorder.accepts[1].conn_id;

  const std::string one_mib(1u << 20, 's');
  const std::string twenty_mib(20u << 20, 'l');
  ASSERT_TRUE(engine.SendData(small_id, one_mib.data(), one_mib.size()));
  ASSERT_TRUE(engine.SendData(large_id, twenty_mib.data(), twenty_mib.size()));
  // Both sends are accepted first; the close is then awaited over the passes that follow.
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.closes.size() == 1; }));
  EXPECT_EQ(recorder.closes[0].conn_id, large_id);
  EXPECT_EQ(CountLines(log,
                       "WARN, (NetWork::on_output_over_budget) queued output over budget, "
                       "closing the largest! connector id:" +
                           std::to_string(large_id)),
            1);

  ClientReader reader(small);
  // The smaller connection must lose nothing to its neighbour's close: its full 1 MiB arrives, and
  // no second close follows.
  ASSERT_TRUE(PumpUntil(PassAndRead(engine, reader),
                        [&] { return reader.bytes.size() == one_mib.size(); }));
  EXPECT_EQ(recorder.closes.size(), 1u);
  network_test::CloseClient(small);
  network_test::CloseClient(large);
}

#if !defined(_WIN32)
TEST(NetworkPeerLimits, AcceptedSocketsProbeASilentPeerAfterTheKeepAliveTime) {
  PeerLimits limits;
  limits.keepalive_seconds = 60;
  CNetWork engine(WriteTiming::kNextPass, limits);
  Recorder recorder;
  const int port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  const int client = network_test::ConnectAccepted(engine, recorder, port);
  ASSERT_GE(client, 0);
  // The options are set on the engine's end of the connection, so they have to be read from that
  // socket and not from the client's.
  const int fd = static_cast<int>(engine.GetConnectorSock(recorder.accepts[0].conn_id));
  auto option = [fd](int level, int name) {
    // Stays -1 when getsockopt fails, which matches none of the expected values.
    int value = -1;
    socklen_t length = sizeof(value);
    getsockopt(fd, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // Together these settings give up a silent peer after about two minutes: 60 seconds until the
  // first probe, then three probes 20 seconds apart, 60 + 3 * 20 = 120.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 20);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
  network_test::CloseClient(client);
}

// Reading what a reset peer left in the socket would take a pass per read
// while nobody is left to answer; it is let go in the pass that sees it,
// whichever way the connection is read.
void ExpectResetPeerFreedWithoutReadingAll(WriteTiming timing) {
  CNetWork engine(timing);
  Recorder recorder;
  const int port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  const int client = network_test::ConnectAccepted(engine, recorder, port);
  ASSERT_GE(client, 0);
  const std::string bulk(300 * 1024, 'x');
  size_t sent = 0;
  // The engine runs no pass here, so the bytes pile up in the sockets. The loop ends when all is
  // sent or a send takes nothing; n starts at 1 only to enter it, and a negative result is not
  // added to sent.
  for (ssize_t n = 1; n > 0 && sent<bulk.size(); sent += n> 0 ? static_cast<size_t>(n) : 0)
    n = network_test::SendNow(client, bulk.data() + sent, bulk.size() - sent);
  // The checks below mean something only if a good deal of input is still waiting when the reset
  // comes.
  ASSERT_GT(sent, 64u * 1024);
  ResetClient(client);

  int passes = 0;
  // Passes are counted instead of time, since the point is how much work the engine does for a
  // peer that is gone. The limit of 100 ends the loop if the close never comes.
  while (recorder.closes.empty() && passes < 100) {
    engine.Dispatch(true);
    ++passes;
  }
  ASSERT_EQ(recorder.closes.size(), 1u);
  EXPECT_LE(passes, 2);
  // Fewer bytes delivered than sent shows that the rest was dropped rather than read quickly.
  EXPECT_LT(recorder.Received(1).size(), sent);
}

TEST(NetworkPeerLimits, ResetPeerIsFreedWithoutReadingTheRestOfItsInput) {
  for (const WriteTiming timing : {WriteTiming::kNextPass, WriteTiming::kAfterRead}) {
    SCOPED_TRACE(timing == WriteTiming::kNextPass ? "next pass" : "after read");
    ExpectResetPeerFreedWithoutReadingAll(timing);
  }
}
#endif

}  // namespace
