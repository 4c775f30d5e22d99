// The order of arrival through the records themselves: renewing and taking
// out records at either end, in the middle, and records that are not in it.
#include "arrival_order.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "record_arena.h"
#include "stored_record.h"

namespace {

struct Step {
  char op;  // 'n': MoveToNewest, 'r': Remove, 'm': moved to a bigger block
  const char* name;
};

struct OrderCase {
  const char* label;
  std::vector<Step> steps;
  std::string order;  // names from the oldest, one letter each
};

// The names from the oldest to the newest, after checking that in every
// lane each backward link mirrors its forward one.
std::string Walk(const CArrivalOrder& order) {
  for (uint32_t lane = 0; lane < CArrivalOrder::kLanes; ++lane) {
    const StoredRecord* older = nullptr;
    int steps = 0;
    for (const StoredRecord* at = order.oldest_of_lane(lane); at != nullptr && steps < 1000;
         at = at->newer(), ++steps) {
      EXPECT_EQ(at->older(), older) << "at " << at->name();
      older = at;
    }
    EXPECT_LT(steps, 1000) << "a cycle in lane " << lane;
  }
  std::string names;
  const StoredRecord* last = nullptr;
  CArrivalOrder::Overdue walk(order, kNeverExpires);
  while (const StoredRecord* at = walk.Next()) {
    if (names.empty()) {
      EXPECT_EQ(order.oldest(), at) << "the oldest end";
    }
    names += at->name();
    last = at;
  }
  EXPECT_EQ(order.newest(), last) << "the newest end";
  return names;
}

TEST(ArrivalOrder, KeepsTheRecordsFromTheOldestReportToTheNewest) {
  const OrderCase cases[] = {
      {"empty", {}, ""},
      {"in arrival order", {{'n', "a"}, {'n', "b"}, {'n', "c"}}, "abc"},
      {"the oldest renewed", {{'n', "a"}, {'n', "b"}, {'n', "c"}, {'n', "a"}}, "bca"},
      {"the middle renewed", {{'n', "a"}, {'n', "b"}, {'n', "c"}, {'n', "b"}}, "acb"},
      {"the newest renewed", {{'n', "a"}, {'n', "b"}, {'n', "b"}}, "ab"},
      {"the only one renewed", {{'n', "a"}, {'n', "a"}}, "a"},
      {"the oldest removed", {{'n', "a"}, {'n', "b"}, {'n', "c"}, {'r', "a"}}, "bc"},
      {"the middle removed", {{'n', "a"}, {'n', "b"}, {'n', "c"}, {'r', "b"}}, "ac"},
      {"the newest removed", {{'n', "a"}, {'n', "b"}, {'n', "c"}, {'r', "c"}, {'n', "d"}}, "abd"},
      {"the only one removed", {{'n', "a"}, {'r', "a"}, {'r', "a"}}, ""},
      {"one not in it removed", {{'n', "a"}, {'n', "b"}, {'r', "c"}}, "ab"},
      {"removed then back", {{'n', "a"}, {'n', "b"}, {'r', "a"}, {'n', "a"}}, "ba"},
      {"the oldest moved", {{'n', "a"}, {'n', "b"}, {'n', "c"}, {'m', "a"}, {'n', "d"}}, "abcd"},
      {"the middle moved", {{'n', "a"}, {'n', "b"}, {'n', "c"}, {'m', "b"}, {'n', "b"}}, "acb"},
      {"the newest moved", {{'n', "a"}, {'n', "b"}, {'m', "b"}, {'n', "a"}}, "ba"},
      {"the only one moved", {{'n', "a"}, {'m', "a"}, {'n', "b"}}, "ab"},
      {"one not in it moved", {{'n', "a"}, {'m', "b"}, {'n', "b"}}, "ab"},
  };
  for (const OrderCase& row : cases) {
    SCOPED_TRACE(row.label);
    CRecordArena arena;
    std::map<std::string, StoredRecord*> records;
    for (const char* name : {"a", "b", "c", "d"})
      records[name] = StoredRecord::New(&arena, name, RegisteredServer{}, 0);
    CArrivalOrder order;
    for (const Step& step : row.steps) {
      StoredRecord*& record = records[step.name];
      if (step.op == 'n') {
        order.MoveToNewest(record);
      } else if (step.op == 'r') {
        order.Remove(record);
      } else {
        const StoredRecord* old_record = record;
        record = StoredRecord::Moved(&arena, record, record->room() + 64);
        order.Replace(old_record, record);
      }
    }
    EXPECT_EQ(Walk(order), row.order);
    for (const auto& entry : records) StoredRecord::Delete(&arena, entry.second);
  }
}

// Many records renewed, removed and moved in a random order spread over
// every lane: the walk over the lanes is the order a single list keeps.
TEST(ArrivalOrder, TheLanesTogetherKeepTheOrderOfOneList) {
  CRecordArena arena;
  std::vector<StoredRecord*> records;
  for (char name = 'A'; name <= 'z'; ++name)
    records.push_back(StoredRecord::New(&arena, std::string(1, name), RegisteredServer{}, 0));
  CArrivalOrder order;
  std::list<char> model;
  std::mt19937 random(7);
  for (int step = 0; step < 3000; ++step) {
    const size_t pick = random() % records.size();
    StoredRecord*& record = records[pick];
    const char name = record->name()[0];
    switch (random() % 4) {
      case 0:
        order.Remove(record);
        model.remove(name);
        break;
      case 1: {
        const StoredRecord* old_record = record;
        record = StoredRecord::Moved(&arena, record, record->room() + 16);
        order.Replace(old_record, record);
        break;
      }
      default:
        order.MoveToNewest(record);
        model.remove(name);
        model.push_back(name);
    }
    ASSERT_EQ(Walk(order), std::string(model.begin(), model.end())) << "after step " << step;
  }
  for (StoredRecord* record : records) StoredRecord::Delete(&arena, record);
}

// Deadlines that grow with the renewals, as the service sets them: the
// walk hands out exactly the records past the time, oldest first, while
// each one is taken out as soon as it is handed out.
TEST(ArrivalOrder, HandsOutTheOverdueRecordsFromTheOldestAsTheyAreTakenOut) {
  CRecordArena arena;
  std::vector<StoredRecord*> records;
  CArrivalOrder order;
  for (int i = 0; i < 40; ++i) {
    records.push_back(StoredRecord::New(&arena, std::string(1, static_cast<char>('0' + i)),
                                        RegisteredServer{}, 0));
    records.back()->set_expires_at_ms(100 + 10 * i);
    order.MoveToNewest(records.back());
  }
  struct Sweep {
    int64_t now_ms;
    std::string taken;
  };
  const Sweep sweeps[] = {
      {99, ""}, {100, "0"}, {135, "123"}, {135, ""}, {189, "45678"},
  };
  for (const Sweep& sweep : sweeps) {
    SCOPED_TRACE(sweep.now_ms);
    std::string taken;
    CArrivalOrder::Overdue walk(order, sweep.now_ms);
    while (StoredRecord* record = walk.Next()) {
      taken += record->name();
      order.Remove(record);
    }
    EXPECT_EQ(taken, sweep.taken);
  }
  EXPECT_EQ(order.oldest()->name(), "9");
  for (StoredRecord* record : records) StoredRecord::Delete(&arena, record);
}

}  // namespace
