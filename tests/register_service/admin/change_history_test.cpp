// The registry's history of changes: revisions one by one across every
// name, the ring's bounds in count and in bytes, and which returning
// clients it can still serve.
#include "change_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Revisions visited after `seen`, or {-1} when the history cannot serve it.
std::vector<int> ReplayedAfter(const CChangeHistory& history, uint64_t seen) {
  if (!history.HoldsEverythingAfter(seen)) return {-1};
  std::vector<int> revisions;
  history.ForEachAfter(seen, [&](const ChangeEntry& entry) {
    EXPECT_EQ(entry.event, "event " + std::to_string(entry.revision)) << "bytes kept as given";
    revisions.push_back(static_cast<int>(entry.revision));
  });
  return revisions;
}

void RecordChanges(CChangeHistory* history, int count) {
  for (int i = 0; i < count; ++i)
    history->Record(i % 3 == 0 ? RecordChange::kDelete : RecordChange::kPut,
                    "name-" + std::to_string(i % 4),
                    "event " + std::to_string(history->revision() + 1));
}

TEST(ChangeHistory, EveryChangeTakesTheNextRevisionWhateverItsName) {
  CChangeHistory history;
  EXPECT_EQ(history.revision(), 0u);
  EXPECT_TRUE(history.HoldsEverythingAfter(0)) << "nothing happened: nothing is missed";
  EXPECT_FALSE(history.HoldsEverythingAfter(1)) << "a revision from the future";
  const ChangeEntry& first = history.Record(RecordChange::kPut, "a", "event 1");
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(first.name, "a");
  EXPECT_EQ(first.change, RecordChange::kPut);
  const ChangeEntry& second = history.Record(RecordChange::kExpire, "b", "event 2");
  EXPECT_EQ(second.revision, 2u);
  EXPECT_EQ(second.change, RecordChange::kExpire);
  EXPECT_EQ(history.revision(), 2u);
  EXPECT_EQ(ReplayedAfter(history, 0), (std::vector<int>{1, 2}));
}

struct ResumeCase {
  const char* label;
  uint64_t seen;
  std::vector<int> replayed;  // {-1}: a snapshot is needed
};

TEST(ChangeHistory, ServesAReturningClientOnlyWhenItHoldsAllItMissed) {
  CChangeHistory history(/*max_events=*/5);
  RecordChanges(&history, 12);  // holds 8..12
  EXPECT_EQ(history.size(), 5u);
  const ResumeCase cases[] = {
      {"saw the latest", 12, {}},
      {"missed two", 10, {11, 12}},
      {"saw the one before the oldest held", 7, {8, 9, 10, 11, 12}},
      {"missed one that is gone", 6, {-1}},
      {"from before any change", 0, {-1}},
      {"from the future", 13, {-1}},
      {"far in the future", UINT64_MAX, {-1}},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ReplayedAfter(history, c.seen), c.replayed);
  }
}

TEST(ChangeHistory, TheRingKeepsItsCountBoundForEver) {
  CChangeHistory history;
  RecordChanges(&history, static_cast<int>(kChangeHistoryEvents) + 2500);
  EXPECT_EQ(history.size(), kChangeHistoryEvents);
  EXPECT_EQ(history.revision(), kChangeHistoryEvents + 2500);
  const uint64_t oldest = history.revision() - kChangeHistoryEvents + 1;
  EXPECT_TRUE(history.HoldsEverythingAfter(oldest - 1));
  EXPECT_FALSE(history.HoldsEverythingAfter(oldest - 2));
}

TEST(ChangeHistory, LongEventsAreHeldWithinTheByteBoundTheLatestAlways) {
  constexpr size_t kBytes = 10000;
  CChangeHistory history(/*max_events=*/100, kBytes);
  const std::string long_name(3000, 'n');
  for (int i = 0; i < 10; ++i) {
    history.Record(RecordChange::kPut, long_name, std::string(1000, 'e'));
    EXPECT_LE(history.bytes(), kBytes);
  }
  EXPECT_EQ(history.size(), 2u) << "over 4,000 bytes a change";
  ChangeEntry held{0, RecordChange::kPut, long_name, std::string(1000, 'e')};
  EXPECT_GE(CChangeHistory::HeldBytesOf(held), 4000u + sizeof(ChangeEntry));
  EXPECT_EQ(history.bytes(), 2 * CChangeHistory::HeldBytesOf(held));
  EXPECT_TRUE(history.HoldsEverythingAfter(8));
  EXPECT_FALSE(history.HoldsEverythingAfter(7));

  history.Record(RecordChange::kPut, std::string(20000, 'x'), "alone over the bound");
  EXPECT_EQ(history.size(), 1u);
  EXPECT_TRUE(history.HoldsEverythingAfter(10));
  history.Record(RecordChange::kDelete, "short", "e");
  EXPECT_EQ(history.size(), 1u) << "the long one made room";
  EXPECT_EQ(history.bytes(),
            CChangeHistory::HeldBytesOf(ChangeEntry{0, RecordChange::kDelete, "short", "e"}));
  EXPECT_GE(history.bytes(), sizeof(ChangeEntry)) << "an entry costs its struct, however short";
}

#if defined(__GLIBC__)
// The bound holds against what the heap really gives the ring: events
// built by appending, as the watch builds them, and names too long to sit
// in the string itself.
TEST(ChangeHistory, TheByteBoundHoldsForTheHeapTheRingTakes) {
  // The sanitizer's allocator is not the one the heap's figures describe.
  if (test_support::kAddressSanitized) GTEST_SKIP() << "no heap figures under the sanitizer";
  constexpr size_t kBytes = 8u << 20;
  const size_t heap_before = mallinfo2().uordblks;
  {
    CChangeHistory history(/*max_events=*/1000000, kBytes);
    for (int i = 0; i < 200000; ++i) {
      std::string event = "id: " + std::to_string(i) + "\nevent: put\ndata: ";
      for (int part = 0; part < 12; ++part) event += "{\"field\":\"value\"},";
      event += "\n\n";
      history.Record(RecordChange::kPut, "a-server-name-" + std::to_string(i), std::move(event));
    }
    const size_t heap_taken = mallinfo2().uordblks - heap_before;
    EXPECT_LE(history.bytes(), kBytes);
    // Broken, it took twice the bound; a tenth over it is the ring's map.
    EXPECT_LE(heap_taken, kBytes + kBytes / 10) << "counted " << history.bytes();
    EXPECT_GE(history.bytes(), heap_taken - heap_taken / 10) << "counts less than it holds";
  }
}
#endif

}  // namespace
