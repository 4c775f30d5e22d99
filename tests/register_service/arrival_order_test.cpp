// The order of arrival through the records themselves: renewing and taking
// out records at either end, in the middle, and records that are not in it.
#include "arrival_order.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Step {
  char op;  // 'n': MoveToNewest, 'r': Remove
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
  const RegistryEntry* older = nullptr;
  for (const RegistryEntry* at = order.oldest(); at != nullptr; at = at->second.arrival.newer) {
    EXPECT_EQ(at->second.arrival.older, older) << "at " << at->first;
    names += at->first;
    older = at;
    if (names.size() > 10) break;  // a cycle
  }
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
  };
  for (const OrderCase& row : cases) {
    SCOPED_TRACE(row.label);
    std::map<std::string, RegisteredServer> registry;
    for (const char* name : {"a", "b", "c", "d"}) registry.try_emplace(name);
    CArrivalOrder order;
    for (const Step& step : row.steps) {
      RegistryEntry* entry = &*registry.find(step.name);
      if (step.op == 'n')
        order.MoveToNewest(entry);
      else
        order.Remove(entry);
    }
    EXPECT_EQ(Walk(order), row.order);
  }
}

}  // namespace
