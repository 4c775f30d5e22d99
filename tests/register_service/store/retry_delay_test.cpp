#include "retry_delay.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Each delay lies in the upper half of its step; steps double up to the
// last and stay there; Reset starts over.
TEST(RetryDelay, DoublesWithinHalvesUpToTheLastAndResets) {
  CRetryDelay delay(100, 5000);
  const int steps[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000};
  for (int round = 0; round < 2; ++round) {
    for (int step : steps) {
      const int ms = delay.NextMs();
      EXPECT_GE(ms, step / 2) << "step " << step;
      EXPECT_LE(ms, step) << "step " << step;
    }
    delay.Reset();
    EXPECT_EQ(delay.step_ms(), 100);
  }
}

// The delays of one step are spread, not one value.
TEST(RetryDelay, DelaysAreSpread) {
  CRetryDelay delay(5000, 5000);
  std::set<int> seen;
  for (int i = 0; i < 50; ++i) seen.insert(delay.NextMs());
  EXPECT_GT(seen.size(), 10u);
}

}  // namespace
