// A listener with many connections waiting takes them a turn at a time:
// once its accepts in one loop pass have lasted a turn, the loop reads the
// connections it already has before it accepts again, so a flood of
// connections cannot keep an earlier peer from being answered. Every
// waiting connection is still accepted, without a line in the log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "network_test_util.h"

namespace {

using network_test::Pass;
using network_test::Recorder;
using test_support::LogCapture;
using test_support::PumpUntil;

using Clock = std::chrono::steady_clock;

// Each accept costs this much, as one does under Wine's sockets (some
// 400 us there): a turn then holds a few dozen accepts.
constexpr auto kAcceptCost = std::chrono::milliseconds(1);
constexpr int kWaiting = 4 * kAcceptTurnMicros / 1000;

// The recorder's accept, made as slow as kAcceptCost by spinning.
bool SlowAccept(void* owner, int listener_id, int conn_id, const char* addr, int32_t port) {
  const auto until = Clock::now() + kAcceptCost;
  while (Clock::now() < until) {
  }
  return Recorder::OnAccept(owner, listener_id, conn_id, addr, port);
}

TEST(NetworkAcceptPacing, AnEarlierPeerIsReadBetweenTurnsAndEveryoneIsAccepted) {
  LogCapture log;
  CNetWork engine;
  Recorder recorder;
  const int port = engine.GetServerPort(engine.StartServer(
      "127.0.0.1", 0, &SlowAccept, &Recorder::OnClose, &Recorder::OnRead, &recorder));
  ASSERT_GT(port, 0);
  const int early = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(early, 0);
  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.accepts.size() == 1; }));
  const int early_id = recorder.accepts[0].conn_id;

  // The kernel completes every handshake before the engine looks again:
  // all of them wait in its queue, and the early peer's bytes with them.
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    const int client = network_test::ConnectClient("127.0.0.1", port);
    ASSERT_GE(client, 0) << i;
    waiting.push_back(client);
  }
  ASSERT_TRUE(network_test::SendAll(early, "ping"));

  ASSERT_TRUE(PumpUntil(Pass(engine), [&] { return recorder.Received(early_id) == "ping"; }));
  // Accepting them all in one go would take four turns; the peer is read
  // after the first at the latest (a turn ends at the first accept past its
  // time).
  const size_t accepted_before_read = recorder.accepts.size() - 1;
  EXPECT_LT(accepted_before_read, static_cast<size_t>(kWaiting) / 2)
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
