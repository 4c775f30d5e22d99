// A listener with many connections waiting takes them a turn at a time:
// between two turns the loop reads the connections it already has, so a
// flood of connections cannot keep an earlier peer from being answered.
// Every waiting connection is still accepted, without a line in the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network_test_util.h"

namespace {

using network_test::Pass;
using network_test::Recorder;
using test_support::LogCapture;
using test_support::PumpUntil;

// Three turns and a part of one.
constexpr int kWaiting = 3 * kAcceptsPerTurn + 10;

TEST(NetworkAcceptPacing, AnEarlierPeerIsReadBetweenTurnsAndEveryoneIsAccepted) {
  LogCapture log;
  CNetWork engine;
  Recorder recorder;
  const int port = engine.GetServerPort(network_test::StartLoopback(engine, recorder));
  const int early = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(early, 0);
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.accepts.size() == 1; }));
  const int early_id = recorder.accepts[0].conn_id;

  // The kernel completes every handshake before the engine looks again:
  // all of them wait in its queue, behind the early peer's bytes.
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    const int client = network_test::ConnectClient("127.0.0.1", port);
    ASSERT_GE(client, 0) << i;
    waiting.push_back(client);
  }
  ASSERT_TRUE(network_test::SendAll(early, "ping"));

  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.Received(early_id) == "ping"; }));
  const size_t accepted_before_read = recorder.accepts.size() - 1;
  EXPECT_LE(accepted_before_read, static_cast<size_t>(kAcceptsPerTurn))
      << "the early peer waited for " << accepted_before_read << " accepts";

  ASSERT_TRUE(PumpUntil(Pass(engine), [&] {
    return recorder.accepts.size() == static_cast<size_t>(kWaiting) + 1;
  })) << recorder.accepts.size();
  EXPECT_TRUE(recorder.closes.empty());
  EXPECT_FALSE(log.Contains("listener paused"));
  for (int client : waiting) network_test::CloseClient(client);
  network_test::CloseClient(early);
}

}  // namespace
