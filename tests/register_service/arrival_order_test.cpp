// The order of arrival through the records themselves: renewing and taking
// out records at either end, in the middle, and records that are not in it.
#include "arrival_order.h"

#include <gtest/gtest.h>

#include <map>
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

// The names from the oldest to the newest, after checking that every
// backward link mirrors its forward one.
std::string Walk(const CArrivalOrder& order) {
  std::string names;
  const StoredRecord* older = nullptr;
  for (const StoredRecord* at = order.oldest(); at != nullptr; at = at->newer()) {
    EXPECT_EQ(at->older(), older) << "at " << at->name();
    names += at->name();
    older = at;
    if (names.size() > 10) break;  // a cycle
  }
  EXPECT_EQ(order.newest(), older) << "the newest end";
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

}  // namespace
