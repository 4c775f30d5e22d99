// The sliced walk in name order against a model: random names and
// prefixes, the registry changed between every two steps (names added
// past the table's growth, removed, rewritten so that records move). What
// comes out must be in order, once each, only what is stored and
// admitted when it comes out, and every record that stayed untouched.
#include "name_order_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "register_fixture.h"

namespace {

using register_test::RecordOf;

class Model {
 public:
  explicit Model(uint32_t round) : random_(round) {}

  std::string RandomName() {
    // A small alphabet, so that prefixes of one or two letters match many.
    static const char kLetters[] = "abcd\xff";
    std::uniform_int_distribution<int> length(1, 12);
    std::uniform_int_distribution<int> letter(0, 4);
    std::string name;
    for (int n = length(random_); n > 0; --n) name += kLetters[letter(random_)];
    return name;
  }
  const char* RandomState() { return Pick(2) == 0 ? "OPEN" : "CLOSED"; }
  size_t Pick(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random_); }

  void Put(const std::string& name, const char* state, size_t padding = 0) {
    const RegisteredServer content = RecordOf(std::string(1 + padding, 'h'), 1, state);
    if (StoredRecord* held = store_.Find(name, CRecordStore::HashOf(name))) {
      store_.Rewrite(held, CRecordStore::HashOf(name), content, 0);
    } else {
      store_.Create(name, CRecordStore::HashOf(name), content, 0);
      names_.push_back(name);
    }
    touched_.insert(name);
  }
  void Remove(const std::string& name) {
    if (store_.Remove(name) != nullptr) touched_.insert(name);
  }
  // Some of everything a peer or an operator can do to the registry, more
  // additions than removals so that the table grows.
  void Churn(size_t changes) {
    for (size_t n = 0; n < changes; ++n) {
      switch (Pick(4)) {
        case 0:
        case 1:
          Put(RandomName(), RandomState());
          break;
        case 2:
          if (!names_.empty()) Remove(names_[Pick(names_.size())]);
          break;
        default:
          // Longer content than the block holds: the record moves.
          if (!names_.empty()) Put(names_[Pick(names_.size())], RandomState(), 40);
          break;
      }
    }
  }

  CRecordStore store_;
  std::vector<std::string> names_;  // every name ever stored
  std::set<std::string> touched_;   // changed since the walk began

 private:
  std::mt19937 random_;
};

bool Admitted(const StoredRecord& record, const std::string& prefix, const std::string& state) {
  return record.name().substr(0, prefix.size()) == prefix &&
         (state.empty() || record.state() == state);
}

TEST(NameOrderWalk, ChangesBetweenStepsNeverReorderRepeatOrLoseAnUntouchedRecord) {
  for (uint32_t round = 1; round <= 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Model model(round);
    // Just below a growth of the table, so that the walk's additions make it grow.
    while (model.store_.size() < 6140) model.Put(model.RandomName(), model.RandomState());
    const std::string prefix =
        model.Pick(3) == 0 ? "" : model.RandomName().substr(0, 1 + round % 2);
    const std::string state = round % 3 == 0 ? "OPEN" : "";
    std::set<std::string> untouched_admitted;
    model.store_.ForEach([&](const StoredRecord& record) {
      if (Admitted(record, prefix, state)) untouched_admitted.insert(std::string(record.name()));
    });
    model.touched_.clear();

    CNameOrderWalk walk(
        prefix,
        state.empty() ? CNameOrderWalk::Admits()
                      : [state](const StoredRecord& record) { return record.state() == state; },
        256);
    const size_t changes = 8 + round % 40;
    const uint64_t slots_before = model.store_.hash_modulus();
    while (!walk.CopyStep(model.store_)) model.Churn(changes);
    EXPECT_GT(model.store_.hash_modulus(), slots_before) << "the table did not grow meanwhile";
    std::vector<std::string> out;
    bool more = true;
    while (more) {
      model.Churn(changes);
      more = walk.MergeStep(model.store_, 1 + model.Pick(300), [&](const StoredRecord& record) {
        EXPECT_TRUE(Admitted(record, prefix, state)) << record.name();
        EXPECT_EQ(model.store_.Find(record.name()), &record);
        out.emplace_back(record.name());
      });
    }
    EXPECT_TRUE(walk.done());
    EXPECT_EQ(walk.held_bytes(), 0u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end())) << "out of order";
    EXPECT_EQ(std::adjacent_find(out.begin(), out.end()), out.end()) << "a name twice";
    EXPECT_LE(out.size(), walk.count());
    const std::set<std::string> met(out.begin(), out.end());
    for (const std::string& name : untouched_admitted) {
      if (model.touched_.count(name) == 0) {
        EXPECT_EQ(met.count(name), 1u) << "lost " << name;
      }
    }
  }
}

// Without changes the walk is exactly the sorted filter of the registry,
// and its count, known before the first name, is what comes out.
TEST(NameOrderWalk, AnUnchangedRegistryComesOutAsItsSortedFilter) {
  struct Case {
    const char* label;
    size_t records;
    std::string prefix;
    uint64_t homes_per_step;
  };
  const Case cases[] = {
      {"empty registry", 0, "", 4096},          {"one record", 1, "", 4096},
      {"all, one step", 3000, "", 1u << 20},    {"all, step of one home", 3000, "", 1},
      {"prefix, many steps", 20000, "ab", 128}, {"prefix matching nothing", 2000, "zz", 64},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    Model model(7);
    for (size_t n = 0; n < row.records; ++n) model.Put(model.RandomName(), "OPEN");
    std::vector<std::string> expected;
    model.store_.ForEach([&](const StoredRecord& record) {
      if (record.name().substr(0, row.prefix.size()) == row.prefix)
        expected.emplace_back(record.name());
    });
    std::sort(expected.begin(), expected.end());

    CNameOrderWalk walk(row.prefix, nullptr, row.homes_per_step);
    while (!walk.CopyStep(model.store_)) {
    }
    EXPECT_EQ(walk.count(), expected.size());
    std::vector<std::string> out;
    while (walk.MergeStep(model.store_, 7,
                          [&](const StoredRecord& record) { out.emplace_back(record.name()); })) {
    }
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(walk.done());
  }
}

}  // namespace
