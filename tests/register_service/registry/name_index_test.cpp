// The registry's hashed names: finding, adding and taking out names while
// the table grows and its runs of slots close up behind every removal.
#include "name_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "record_arena.h"
#include "stored_record.h"
#include "unkeyed_collisions.h"

namespace {

// Records by name, freed at the end of the test.
class Records {
 public:
  ~Records() {
    for (const auto& entry : by_name_) StoredRecord::Delete(&arena_, entry.second);
  }
  StoredRecord* Add(const std::string& name) {
    StoredRecord* record = StoredRecord::New(&arena_, name, RegisteredServer{}, 0);
    by_name_[name] = record;
    return record;
  }
  void Forget(const std::string& name) {
    StoredRecord::Delete(&arena_, by_name_[name]);
    by_name_.erase(name);
  }
  StoredRecord*& operator[](const std::string& name) { return by_name_.at(name); }
  CRecordArena* arena() { return &arena_; }
  const std::map<std::string, StoredRecord*>& all() const { return by_name_; }

 private:
  CRecordArena arena_;
  std::map<std::string, StoredRecord*> by_name_;
};

void Insert(CNameIndex* index, StoredRecord* record) {
  index->Insert(record, CNameIndex::HashOf(record->name()));
}

StoredRecord* Find(const CNameIndex& index, const std::string& name) {
  return index.Find(name, CNameIndex::HashOf(name));
}

// Every record of `records` is found under its own name, and `missing` is
// not found.
void ExpectIndexes(const CNameIndex& index, const Records& records,
                   const std::vector<std::string>& missing) {
  EXPECT_EQ(index.size(), records.all().size());
  for (const auto& entry : records.all()) EXPECT_EQ(Find(index, entry.first), entry.second);
  for (const std::string& name : missing) EXPECT_EQ(Find(index, name), nullptr) << name;
}

TEST(NameIndex, FindsWhatItHoldsAndNothingElse) {
  Records records;
  CNameIndex index;
  EXPECT_EQ(Find(index, "a"), nullptr) << "empty";
  for (const std::string& name :
       std::vector<std::string>{"", "a", "b", "server-00000000001", std::string(300, 'x')})
    Insert(&index, records.Add(name));
  ExpectIndexes(index, records, {"c", "server-00000000002", std::string(299, 'x'), "A"});
  EXPECT_EQ(index.Remove("c", CNameIndex::HashOf("c")), nullptr);
  StoredRecord* removed = index.Remove("", CNameIndex::HashOf(""));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->name(), "");
  records.Forget("");
  ExpectIndexes(index, records, {""});
}

// Thousands of names fill the table to its limit again and again, so runs
// of many slots form and wrap around its end; removals in a random order,
// by name and by record, and records moved to new blocks, must leave every
// other name findable.
TEST(NameIndex, RemovalsAndMovesInAnyOrderKeepEveryOtherNameFindable) {
  Records records;
  CNameIndex index;
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    names.push_back("server-" + std::to_string(i));
    Insert(&index, records.Add(names.back()));
  }
  ExpectIndexes(index, records, {"server-20000", "server-"});

  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  std::vector<std::string> gone;
  for (size_t i = 0; i < names.size() / 2; ++i) {
    const uint64_t hash = CNameIndex::HashOf(names[i]);
    if (i % 2 == 0) {
      StoredRecord* removed = index.Remove(names[i], hash);
      ASSERT_NE(removed, nullptr) << names[i];
      EXPECT_EQ(removed->name(), names[i]);
    } else {
      ASSERT_TRUE(index.Remove(records[names[i]], hash)) << names[i];
    }
    records.Forget(names[i]);
    gone.push_back(names[i]);
  }
  for (size_t i = names.size() / 2; i < names.size(); i += 3) {
    StoredRecord*& record = records[names[i]];
    const StoredRecord* old_record = record;
    record = StoredRecord::Moved(records.arena(), record, record->room() + 100);
    index.Replace(old_record, record, CNameIndex::HashOf(names[i]));
  }
  ExpectIndexes(index, records, gone);

  // A record is told apart by its address, not its name.
  StoredRecord* stranger = StoredRecord::New(records.arena(), names.back(), RegisteredServer{}, 0);
  EXPECT_FALSE(index.Remove(stranger, CNameIndex::HashOf(names.back())));
  StoredRecord::Delete(records.arena(), stranger);
  for (const std::string& name : gone) Insert(&index, records.Add(name));
  ExpectIndexes(index, records, {});
}

struct ProbeCost {
  size_t total = 0;
  size_t longest = 0;
};

// What looking up every name of `names` costs in an index that holds them
// all, in slots read.
ProbeCost CostOfLookingUp(const std::vector<std::string>& names) {
  Records records;
  CNameIndex index;
  for (const std::string& name : names) Insert(&index, records.Add(name));
  ProbeCost cost;
  for (const std::string& name : names) {
    EXPECT_EQ(Find(index, name), records[name]) << name;
    const size_t probes = index.ProbeLength(name, CNameIndex::HashOf(name));
    cost.total += probes;
    cost.longest = std::max(cost.longest, probes);
  }
  return cost;
}

// Names computed offline to share one value of the standard library's
// string hash would, under that hash, all fall into one run: the k-th name
// costs k slots. Under the keyed hash they cost what as many ordinary
// names cost.
TEST(NameIndex, NamesCollidingUnderTheUnkeyedHashCostWhatOrdinaryNamesCost) {
  constexpr size_t kNames = 20000;
  const std::vector<std::string> colliding = test_support::UnkeyedCollidingNames(kNames);
  ASSERT_EQ(colliding.size(), kNames);
  const size_t shared = std::hash<std::string>()(colliding.front());
  for (const std::string& name : colliding) {
    ASSERT_EQ(std::hash<std::string>()(name), shared) << "not a collision: " << name;
    ASSERT_EQ(test_support::UnkeyedStringHash(name), shared);
  }
  std::vector<std::string> ordinary;
  std::mt19937_64 random(11);
  for (size_t i = 0; i < kNames; ++i) ordinary.push_back("server-" + std::to_string(random()));

  const ProbeCost hostile = CostOfLookingUp(colliding);
  const ProbeCost usual = CostOfLookingUp(ordinary);
  // One run would cost kNames * kNames / 2 slots in all, its longest probe
  // kNames; ordinary names cost about 1.5 slots each at this load, and
  // their longest probe is a few dozen.
  EXPECT_LE(hostile.total, 2 * usual.total) << "ordinary names: " << usual.total;
  EXPECT_LE(hostile.longest, 4 * usual.longest + 16) << "ordinary names: " << usual.longest;
}

}  // namespace
