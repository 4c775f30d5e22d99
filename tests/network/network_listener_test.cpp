// Listeners, the identifier tables and the accept path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "network_test_util.h"

namespace {

using network_test::CountLines;
using network_test::LinePrefix;
using network_test::Pass;
using network_test::PassAndRead;
using network_test::Recorder;
using network_test::StartLoopback;
using test_support::LogCapture;
using test_support::PumpUntil;

// Runs a CNetWork on loopback sockets and checks the life of its listeners: how ids are handed
// out, reused and looked up, what the accept callback is told, and which log lines a failure
// leaves. Each test passes a Recorder as the callbacks' owner, which keeps their arguments, and
// pumps the engine with PumpUntil until the awaited event has been recorded. The accept handler is
// also called directly, through CNetWorkTestAccess, for inputs a real connection would not
// produce. Log lines are matched by level, function, text and source file name, so changing a
// message means changing it here too.
constexpr char kListenerFile[] = "network_listener.cpp";

// The line right after the first one that starts with `prefix`; empty when
// there is none.
std::string LineAfter(const LogCapture& log, const std::string& prefix) {
  // Takes the lines once, so the search and the returned line come from the same snapshot.
  const std::vector<std::string> lines = log.Lines();
  // Writing the bound as i + 1 keeps it valid for an empty log, where size() - 1 would wrap
  // around. A match on the very last line has no successor and gives the empty result.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].compare(0, prefix.size(), prefix) == 0) return lines[i + 1];
  return {};
}

// Listener ids and connection ids are counted separately: the first of each is 1, so both fields
// of the first accept are 1.
TEST(NetworkListener, FirstIdsAreOneAndAcceptReportsThem) {
  LogCapture log;
  CNetWork engine;
  Recorder recorder;
  ASSERT_NE(engine.GetEventBase(), nullptr);
  const int listener_id = StartLoopback(engine, recorder);
  ASSERT_EQ(listener_id, 1);
  const int port = engine.GetServerPort(listener_id);
  EXPECT_GT(port, 0);
  // The port the engine reports must be the one the listening socket itself is bound to.
  EXPECT_EQ(network_test::LocalPort(engine.GetServerSock(listener_id)), port);
  EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", "CNetWork::StartServer", "listen with ipv4",
                                       kListenerFile)),
            1);

  const int client = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(client, 0);
  const int client_port = network_test::LocalPort(client);
  // The client can connect before the engine has run, because the kernel completes the handshake
  // for a listening socket. The callback needs a pass of the engine.
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.accepts.empty(); }));
  ASSERT_EQ(recorder.accepts.size(), 1u);
  EXPECT_EQ(recorder.accepts[0].listener_id, 1);
  EXPECT_EQ(recorder.accepts[0].conn_id, 1);
  EXPECT_EQ(recorder.accepts[0].addr, "127.0.0.1");
  // The callback reports the peer's own port, not the port it connected to.
  EXPECT_EQ(recorder.accepts[0].port, client_port);
  EXPECT_EQ(
      CountLines(log, LinePrefix("DEBUG", "NetWork::on_accept",
                                 "accept new connect 127.0.0.1:" + std::to_string(client_port) +
                                     ", listener address127.0.0.1:" + std::to_string(port),
                                 kListenerFile)),
      1);
  network_test::CloseClient(client);
}

// Freed ids form a stack. Stopping 1 and then 2 leaves 2 on top, so the next starts get 2, then 1,
// and once the stack is empty the table grows to 4.
TEST(NetworkListener, StoppedIdsAreReusedLastInFirstOut) {
  CNetWork engine;
  Recorder recorder;
  ASSERT_EQ(StartLoopback(engine, recorder), 1);
  ASSERT_EQ(StartLoopback(engine, recorder), 2);
  ASSERT_EQ(StartLoopback(engine, recorder), 3);
  ASSERT_TRUE(engine.StopServer(1));
  EXPECT_EQ(StartLoopback(engine, recorder), 1);
  ASSERT_TRUE(engine.StopServer(1));
  ASSERT_TRUE(engine.StopServer(2));
  EXPECT_EQ(StartLoopback(engine, recorder), 2);
  EXPECT_EQ(StartLoopback(engine, recorder), 1);
  EXPECT_EQ(StartLoopback(engine, recorder), 4);
}

TEST(NetworkListener, PortInUseFailsAndLeavesTheNextIdUnchanged) {
  LogCapture log;
  CNetWork engine;
  Recorder recorder;
  ASSERT_EQ(StartLoopback(engine, recorder), 1);

  // Another owner holds a port: bound and listening, without address reuse.
  const int holder = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, so bind picks a free one, which is read back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  const int taken = network_test::LocalPort(holder);

  EXPECT_EQ(engine.StartServer("127.0.0.1", taken, &Recorder::OnAccept, &Recorder::OnClose,
                               &Recorder::OnRead, &recorder),
            -1);
  const std::string failed = LinePrefix(
      "ERROR", "CNetWork::StartServer",
      "could not create a listener! addr 127.0.0.1:" + std::to_string(taken), kListenerFile);
  EXPECT_EQ(CountLines(log, failed), 1);
  // The system's reason, on the next line.
  const std::string reason = LineAfter(log, failed);
  // The second line carries the failing step, here bind, before the system's text.
  const std::string says =
      "ERROR, (CNetWork::StartServer) cannot listen on 127.0.0.1:" + std::to_string(taken) +
      ": bind: ";
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(reason.rfind(says, 0), 0u) << reason;
  // The line must be longer than the prefix, the file name and two more characters, which leaves
  // no room for an empty reason.
  EXPECT_GT(reason.size(), says.size() + std::strlen(kListenerFile) + 2) << "a text after it";
#if !defined(_WIN32)
  // The exact text is compared only where the failure is an errno value that strerror can
  // describe.
  EXPECT_NE(reason.find(std::string(": bind: ") + std::strerror(EADDRINUSE) + " " + kListenerFile),
            std::string::npos)
      << reason;
#endif
  // The failed start used up no id: 2 is still next after the first listener's 1.
  EXPECT_EQ(StartLoopback(engine, recorder), 2);
  network_test::CloseClient(holder);
}

TEST(NetworkListener, Ipv6Loopback) {
  // Without this the start would fail on a machine that has no ::1, which says nothing about the
  // engine.
  if (!network_test::CanBindIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  LogCapture log;
  CNetWork engine;
  Recorder recorder;
  const int listener_id = StartLoopback(engine, recorder, "::1");
  ASSERT_EQ(listener_id, 1);
  EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", "CNetWork::StartServer", "listen with ipv6",
                                       kListenerFile)),
            1);
  const int port = engine.GetServerPort(listener_id);
  ASSERT_GT(port, 0);
  const int client = network_test::ConnectClient("::1", port);
  ASSERT_GE(client, 0);
  const int client_port = network_test::LocalPort(client);
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.accepts.empty(); }));
  EXPECT_EQ(recorder.accepts[0].addr, "::1");
  EXPECT_EQ(recorder.accepts[0].port, client_port);
  network_test::CloseClient(client);
  // The close callback must give the same address and port as the accept did, although the peer is
  // gone by then.
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return !recorder.closes.empty(); }));
  EXPECT_EQ(recorder.closes[0].addr, "::1");
  EXPECT_EQ(recorder.closes[0].port, client_port);
}

TEST(NetworkListener, StartFailuresLogTheirLines) {
  LogCapture log;
  CNetWork engine;
  Recorder recorder;
  EXPECT_EQ(engine.StartServer(nullptr, 0, &Recorder::OnAccept, nullptr, nullptr, &recorder), -1);
  EXPECT_EQ(
      CountLines(log, LinePrefix("ERROR", "CNetWork::StartServer", "addr is null!", kListenerFile)),
      1);

  // One label longer than 63 characters: refused without asking a resolver.
  const std::string long_name(70, 'a');
  EXPECT_EQ(
      engine.StartServer(long_name.c_str(), 7, &Recorder::OnAccept, nullptr, nullptr, &recorder),
      -1);
  // The log shows only the first 64 characters of the 70-character name, so the expected text is
  // cut to the same length.
  const std::string unresolved =
      LinePrefix("ERROR", "CNetWork::StartServer",
                 "failed to get addr info of " + std::string(64, 'a') + ":7", kListenerFile);
  EXPECT_EQ(CountLines(log, unresolved), 1);
  // The resolver's own words, on the next line.
  const std::string resolver_text = test_support::PassiveResolverText(long_name, 7);
  ASSERT_FALSE(resolver_text.empty());
  EXPECT_EQ(LineAfter(log, unresolved)
                .rfind(LinePrefix("ERROR", "CNetWork::StartServer",
                                  "cannot resolve " + std::string(64, 'a') + ":7: " + resolver_text,
                                  kListenerFile),
                       0),
            0u)
      << LineAfter(log, unresolved);
  // Neither failure took an id, so the first successful start still gets 1.
  EXPECT_EQ(StartLoopback(engine, recorder), 1);
}

// An id inside the table with no listener behind it and an id outside the table are told apart by
// the message, but each getter returns -1 and StopServer returns false for both.
TEST(NetworkListener, LookupsReportIdErrorsAndNullEntries) {
  CNetWork engine;
  Recorder recorder;
  ASSERT_EQ(StartLoopback(engine, recorder), 1);
  ASSERT_EQ(StartLoopback(engine, recorder), 2);
  ASSERT_TRUE(engine.StopServer(2));

  struct Case {
    const char* label;
    int id;
    const char* message;
  };
  // Two starts leave slots 0 to 2. Slot 0 is never handed out, slot 2 was emptied by the stop, and
  // 3 is the first id past the end.
  const Case cases[] = {
      {"slot 0", 0, "listener is null! id:0"},
      {"stopped", 2, "listener is null! id:2"},
      {"negative", -1, "id error! id:-1"},
      {"beyond the table", 3, "id error! id:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case keeps the counts below from including lines of the previous one.
    LogCapture log;
    EXPECT_EQ(engine.GetServerSock(c.id), -1);
    EXPECT_EQ(engine.GetServerPort(c.id), -1);
    EXPECT_FALSE(engine.StopServer(c.id));
    for (const char* function :
         {"CNetWork::GetServerSock", "CNetWork::GetServerPort", "CNetWork::StopServer"})
      EXPECT_EQ(CountLines(log, LinePrefix("DEBUG", function, c.message, kListenerFile)), 1)
          << function;
  }
}

TEST(NetworkListener, AcceptResultIsIgnoredAndStopLeavesConnections) {
  CNetWork engine;
  Recorder recorder;
  // The accept callback now returns false, yet the connection must be kept and served.
  recorder.accept_result = false;
  const int listener_id = StartLoopback(engine, recorder);
  const int client =
      network_test::ConnectAccepted(engine, recorder, engine.GetServerPort(listener_id));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(engine.StopServer(listener_id));

  ASSERT_TRUE(network_test::SendAll(client, "still here"));
  // Id 1 is the first connection. Data still flows both ways after its listener has been stopped.
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.Received(1) == "still here"; }));
  ASSERT_TRUE(engine.SendData(1, "back", 4));
  network_test::ClientReader reader(client);
  ASSERT_TRUE(PumpUntil(PassAndRead(engine, reader), [&] { return reader.bytes == "back"; }));
  network_test::CloseClient(client);
}

TEST(NetworkListener, AcceptWithoutRecordOrKnownFamilyClosesTheSocket) {
  LogCapture log;
  CNetWork engine;
  Recorder recorder;
  const int listener_id = StartLoopback(engine, recorder);
  const int port = engine.GetServerPort(listener_id);
  // The handler needs a real listener, since it logs the listener's own address.
  evconnlistener* listener = CNetWorkTestAccess::Listener(engine, listener_id)->listener;

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(4567);
  inet_pton(AF_INET, "10.1.2.3", &remote.sin_addr);
  int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  CNetWorkTestAccess::OnAccept(listener, fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote),
                               nullptr);
  // Checked before the next socket is opened, because that one may get the same descriptor number.
  EXPECT_FALSE(network_test::IsOpen(fd));
  EXPECT_EQ(CountLines(log, LinePrefix("ERROR", "NetWork::on_accept",
                                       "ctx is null! listener address127.0.0.1:" +
                                           std::to_string(port) + " ,remote address10.1.2.3:4567",
                                       kListenerFile)),
            1);

  sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  // The listener record is valid this time, so the unknown address family is the only reason left
  // to refuse.
  CNetWorkTestAccess::OnAccept(listener, fd, &unknown, sizeof(unknown),
                               CNetWorkTestAccess::Listener(engine, listener_id));
  EXPECT_FALSE(network_test::IsOpen(fd));
  EXPECT_EQ(CountLines(log, LinePrefix("ERROR", "NetWork::on_accept",
                                       "remote address type unknown!", kListenerFile)),
            1);
  EXPECT_TRUE(recorder.accepts.empty());
}

TEST(NetworkListener, DestroyingTheEngineRunsNoCloseCallback) {
  // Declared outside the block so that it outlives the engine and could still record a callback
  // made during destruction.
  Recorder recorder;
  int client = -1;
  {
    CNetWork engine;
    const int listener_id = StartLoopback(engine, recorder);
    client = network_test::ConnectAccepted(engine, recorder, engine.GetServerPort(listener_id));
    ASSERT_GE(client, 0);
  }
  EXPECT_TRUE(recorder.closes.empty());
  network_test::ClientReader reader(client);
  // No engine is left to pump. The end of stream seen by the client shows that destruction closed
  // the socket.
  ASSERT_TRUE(PumpUntil([&] { reader.Poll(); }, [&] { return reader.eof; }));
  network_test::CloseClient(client);
}

}  // namespace
