// The error-line budget of one connection: within it every line goes out,
// past it lines are counted, and the count is reported once per second and
// at the close.
#include "peer_log_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

int64_t g_now_ms = 0;
int64_t FakeClock() { return g_now_ms; }

int AllowedOf(CPeerLogBudget* budget, int32_t conn_id, int calls) {
  int allowed = 0;
  for (int i = 0; i < calls; ++i) allowed += budget->Allow(conn_id) ? 1 : 0;
  return allowed;
}

TEST(PeerLogBudget, LinesPastTheBudgetAreCountedAndReportedOncePerSecondAndAtTheClose) {
  test_support::LogCapture log;
  g_now_ms = 5000;
  CPeerLogBudget budget(3, FakeClock);
  EXPECT_EQ(AllowedOf(&budget, 7, 10), 3);
  EXPECT_EQ(AllowedOf(&budget, 8, 2), 2) << "each connection has its own budget";
  EXPECT_TRUE(log.Lines().empty());

  g_now_ms += 999;
  EXPECT_FALSE(budget.Allow(7)) << "still the same second";
  g_now_ms += 1;
  EXPECT_TRUE(budget.Allow(7));
  EXPECT_EQ(log.Count("WARN, (CPeerLogBudget::Allow) error lines left out, conn_id:7 count:8 "), 1);

  EXPECT_EQ(AllowedOf(&budget, 7, 5), 2);
  budget.Forget(7);
  budget.Forget(8);
  EXPECT_EQ(log.Count("error lines left out, conn_id:7 count:3 "), 1);
  EXPECT_EQ(log.Count("conn_id:8"), 0) << "nothing was left out";

  // A conn_id used again starts afresh.
  EXPECT_EQ(AllowedOf(&budget, 7, 3), 3);
}

}  // namespace
