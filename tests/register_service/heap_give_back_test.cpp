// When the heap's free memory goes back to the system: once it has grown
// by the threshold over the least seen since the last time, and not again
// for free memory already given back or reused.
#include "heap_give_back.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kWorth = CHeapGiveBack::kWorthGivingBackBytes;

// The heap the policy sees: its free bytes, and what a give-back leaves.
size_t g_free_bytes = 0;
size_t g_free_after_give_back = 0;
int g_give_backs = 0;

size_t FakeFreeBytes() { return g_free_bytes; }
void FakeGiveBack() {
  ++g_give_backs;
  g_free_bytes = g_free_after_give_back;
}

struct Tick {
  size_t free_bytes;  // the heap's free bytes at this tick
  bool gives_back;
};

struct GiveBackCase {
  const char* label;
  std::vector<Tick> ticks;
};

TEST(HeapGiveBack, GivesBackOnceTheFreeMemoryGrewByTheThreshold) {
  const GiveBackCase cases[] = {
      {"a small free part stays", {{0, false}, {kWorth - 1, false}, {kWorth - 1, false}}},
      {"growth by the threshold goes back once",
       {{10 * kMiB, false}, {10 * kMiB + kWorth, true}, {10 * kMiB + kWorth, false}}},
      {"a large free part at the start is the baseline",
       {{900 * kMiB, false}, {900 * kMiB, false}}},
      {"growth counts from the least seen",
       {{500 * kMiB, false},
        {5 * kMiB, false},
        {5 * kMiB + kWorth - 1, false},
        {5 * kMiB + kWorth, true}}},
      {"reused after a give-back and freed again goes back again",
       {{0, false}, {2 * kWorth, true}, {kMiB, false}, {kMiB + kWorth, true}}},
  };
  for (const GiveBackCase& row : cases) {
    SCOPED_TRACE(row.label);
    CHeapGiveBack policy(&FakeFreeBytes, &FakeGiveBack);
    g_give_backs = 0;
    int expected = 0;
    for (size_t i = 0; i < row.ticks.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i));
      g_free_bytes = row.ticks[i].free_bytes;
      // Pieces given back stay in the heap's free lists: their bytes are
      // still counted free.
      g_free_after_give_back = g_free_bytes;
      EXPECT_EQ(policy.Tick(), row.ticks[i].gives_back);
      if (row.ticks[i].gives_back) ++expected;
      EXPECT_EQ(g_give_backs, expected);
    }
  }
}

}  // namespace
