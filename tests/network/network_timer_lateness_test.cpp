// A timer whose handler runs late within a loop pass (another handler of
// the same pass was slow) still waits a whole interval before its next
// expiry: the period is counted from the moment its handler ran, not from
// the time the pass began.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "network/network.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIntervalMs = 100;
constexpr auto kSlowHandler = std::chrono::milliseconds(30);
constexpr float kShortestPeriodSec = 0.099f;

struct SlowOnce {
  bool done = false;
  static void OnTimer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
    auto* self = static_cast<SlowOnce*>(owner);
    if (self->done) return;
    self->done = true;
    // Busy, as a handler doing real work would be; the engine's loop thread
    // is held for the whole time.
    const auto until = Clock::now() + kSlowHandler;
    while (Clock::now() < until) {
    }
  }
};

struct Periods {
  std::vector<float> elapsed;
  static void OnTimer(void* owner, int32_t /*timer_id*/, float elapsed) {
    static_cast<Periods*>(owner)->elapsed.push_back(elapsed);
  }
};

TEST(NetworkTimerLateness, AHandlerDelayedWithinItsPassStillWaitsAWholeInterval) {
  CNetWork engine;
  SlowOnce slow;
  Periods late;
  // Created back to back with the same interval, they expire in the same
  // pass, the slow one first.
  ASSERT_EQ(engine.CreateTimer(kIntervalMs, &SlowOnce::OnTimer, &slow), 1);
  ASSERT_EQ(engine.CreateTimer(kIntervalMs, &Periods::OnTimer, &late), 2);
  ASSERT_TRUE(test_support::PumpUntil([&] { engine.Dispatch(false); },
                                      [&] { return late.elapsed.size() >= 3; },
                                      std::chrono::seconds(5)));
  for (size_t i = 1; i < late.elapsed.size(); ++i)
    EXPECT_GE(late.elapsed[i], kShortestPeriodSec) << "period " << i;
}

}  // namespace
