// The registry's hashed names: finding, adding and taking out names while
// the table grows and its runs of slots close up behind every removal.
#include "name_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Registry = CNameIndex::Registry;

// Every name of `registry` is found at its own entry, and `missing` is not.
void ExpectIndexes(const CNameIndex& index, const Registry& registry,
                   const std::vector<std::string>& missing) {
  EXPECT_EQ(index.size(), registry.size());
  for (const auto& entry : registry) {
    const Registry::iterator* found = index.Find(entry.first);
    ASSERT_NE(found, nullptr) << entry.first;
    EXPECT_EQ(&**found, &entry) << entry.first;
  }
  for (const std::string& name : missing) EXPECT_EQ(index.Find(name), nullptr) << name;
}

TEST(NameIndex, FindsWhatItHoldsAndNothingElse) {
  Registry registry;
  CNameIndex index;
  EXPECT_EQ(index.Find("a"), nullptr) << "empty";
  for (const std::string& name :
       std::vector<std::string>{"", "a", "b", "server-00000000001", std::string(300, 'x')})
    index.Insert(registry.try_emplace(name).first);
  ExpectIndexes(index, registry, {"c", "server-00000000002", std::string(299, 'x'), "A"});
  Registry::iterator removed;
  EXPECT_FALSE(index.Remove("c", &removed));
  ASSERT_TRUE(index.Remove("", &removed));
  EXPECT_EQ(removed->first, "");
  registry.erase(removed);
  ExpectIndexes(index, registry, {""});
}

// Thousands of names fill the table to its limit again and again, so runs
// of many slots form and wrap around its end; removals in a random order,
// by name and by node, must leave every other name findable.
TEST(NameIndex, RemovalsInAnyOrderKeepEveryOtherNameFindable) {
  Registry registry;
  CNameIndex index;
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    names.push_back("server-" + std::to_string(i));
    index.Insert(registry.try_emplace(names.back()).first);
  }
  ExpectIndexes(index, registry, {"server-20000", "server-"});

  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  std::vector<std::string> gone;
  for (size_t i = 0; i < names.size() / 2; ++i) {
    Registry::iterator removed;
    if (i % 2 == 0) {
      ASSERT_TRUE(index.Remove(names[i], &removed)) << names[i];
    } else {
      const auto entry = registry.find(names[i]);
      ASSERT_TRUE(index.Remove(&*entry, CNameIndex::HashOf(names[i]), &removed)) << names[i];
    }
    EXPECT_EQ(removed->first, names[i]);
    registry.erase(removed);
    gone.push_back(names[i]);
  }
  ExpectIndexes(index, registry, gone);

  // A node is told apart by its address, not its name.
  Registry other;
  const auto stranger = other.try_emplace(names.back()).first;
  Registry::iterator removed;
  EXPECT_FALSE(index.Remove(&*stranger, CNameIndex::HashOf(names.back()), &removed));
  for (const std::string& name : gone) index.Insert(registry.try_emplace(name).first);
  ExpectIndexes(index, registry, {});
}

}  // namespace
