// The cost of hashing a name for the registry's index: the keyed hash the
// index uses beside the standard library's unkeyed one it replaced, at the
// lengths names have (a short one, a cluster name such as
// zone-17-game-00423, a long one), and a whole lookup in an index of a
// million names by either hash.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "name_hash_key.h"
#include "name_index.h"
#include "record_arena.h"
#include "stored_record.h"
#include "text/keyed_hash.h"

namespace {

std::vector<std::string> NamesOfLength(size_t length) {
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) {
    std::string name = "zone-" + std::to_string(i % 97) + "-game-" + std::to_string(i);
    name.resize(length, 'x');
    names.push_back(name);
  }
  return names;
}

void BM_UnkeyedHash(benchmark::State& state) {
  const std::vector<std::string> names = NamesOfLength(static_cast<size_t>(state.range(0)));
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::hash<std::string_view>()(names[at]));
    at = (at + 1) & 1023;
  }
}
BENCHMARK(BM_UnkeyedHash)->Arg(10)->Arg(18)->Arg(40);

void BM_KeyedHash(benchmark::State& state) {
  const std::vector<std::string> names = NamesOfLength(static_cast<size_t>(state.range(0)));
  const HashKey& key = ProcessHashKey();
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SipHash13(key, names[at]));
    at = (at + 1) & 1023;
  }
}
BENCHMARK(BM_KeyedHash)->Arg(10)->Arg(18)->Arg(40);

// The index's own HashOf: the keyed hash behind the process key's guard.
void BM_IndexHashOf(benchmark::State& state) {
  const std::vector<std::string> names = NamesOfLength(static_cast<size_t>(state.range(0)));
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CNameIndex::HashOf(names[at]));
    at = (at + 1) & 1023;
  }
}
BENCHMARK(BM_IndexHashOf)->Arg(10)->Arg(18)->Arg(40);

uint64_t UnkeyedHashOf(std::string_view name) {
  const uint64_t hash = std::hash<std::string_view>()(name);
  return hash != 0 ? hash : 1;
}

// Hash and find, in an index of a million cluster names, in a random
// order: the index's share of a lookup, cache misses included. The first
// argument files the names under the unkeyed hash (0) or the index's own
// (1). With the second 0 the lookups are independent and the processor
// overlaps the misses of several, as far as its window of instructions
// reaches (a longer hash leaves room for fewer); with 1 each waits for the
// one before, as a lone lookup in a read does.
void BM_IndexLookup(benchmark::State& state) {
  uint64_t (*const hash_of)(std::string_view) =
      state.range(0) == 0 ? &UnkeyedHashOf : &CNameIndex::HashOf;
  const bool chained = state.range(1) != 0;
  constexpr size_t kNames = 1000000;
  CRecordArena arena;
  CNameIndex index;
  std::vector<std::string> names;
  std::vector<StoredRecord*> records;
  for (size_t i = 0; i < kNames; ++i) {
    names.push_back("zone-" + std::to_string(i % 97) + "-game-" + std::to_string(100000 + i));
    records.push_back(StoredRecord::New(&arena, names.back(), RegisteredServer{}, 0));
    index.Insert(records.back(), hash_of(names.back()));
  }
  constexpr size_t kOrder = size_t{1} << 20;
  std::vector<size_t> order;
  uint64_t x = 88172645463325252ULL;
  for (size_t i = 0; i < kOrder; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    order.push_back(static_cast<size_t>(x % kNames));
  }
  size_t at = 0;
  if (chained) {
    // Every name is found, so the step is 1, but the next lookup cannot
    // start before this one has its record.
    for (auto _ : state) {
      const std::string& name = names[order[at]];
      const StoredRecord* found = index.Find(name, hash_of(name));
      at = (at + (found != nullptr ? 1 : 2)) & (kOrder - 1);
    }
  } else {
    for (auto _ : state) {
      const std::string& name = names[order[at]];
      benchmark::DoNotOptimize(index.Find(name, hash_of(name)));
      at = (at + 1) & (kOrder - 1);
    }
  }
  for (StoredRecord* record : records) StoredRecord::Delete(&arena, record);
}
BENCHMARK(BM_IndexLookup)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
