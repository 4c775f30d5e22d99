// CNameOrderWalk: the records under a prefix in name order (bytewise),
// walked in steps of bounded cost, so that a listing or a snapshot of a
// large registry never holds the loop for long.
//
// Nothing keeps the registry sorted (record_store.h), and sorting a
// million names in one go is itself a long pause. So the walk has two
// phases, both in bounded steps:
//
//   copy   each step copies the admitted names of one slice of the hash
//          space (CRecordStore::ForEachInHashSlice) and sorts them: a run
//   merge  a k-way merge of the runs hands out names in order; each name
//          is looked up again when it is handed out, and left out when
//          its record is gone or no longer admitted
//
// Only names are held between steps, never a record's address: records
// move when they change. A record stored throughout the walk and admitted
// throughout is met exactly once, in its place; one created after its
// slice was copied is not met; one changed in between is met as it stands
// when its name comes out. count() is the number of names copied, which
// is the number met when nothing changed meanwhile.
//
// Owned by whoever lists; loop thread (it reads the registry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "record_store.h"

// Homes of the hash table one copy step covers: a few thousand records
// and their sort, well under a millisecond.
constexpr uint64_t kHomesPerCopyStep = 4096;

class CNameOrderWalk {
 public:
  // A further test a record must pass beside the prefix; null: none.
  using Admits = std::function<bool(const StoredRecord&)>;

  // `homes_per_step`: the homes of the hash table a copy step covers.
  explicit CNameOrderWalk(std::string prefix, Admits admits = nullptr,
                          uint64_t homes_per_step = kHomesPerCopyStep);
  CNameOrderWalk(const CNameOrderWalk&) = delete;
  CNameOrderWalk& operator=(const CNameOrderWalk&) = delete;

  // Copies the names of the next slice of `store`; true once every slice
  // is copied (then and after, it does nothing). The first call fixes the
  // slices from the table's size then.
  bool CopyStep(const CRecordStore& store);
  bool copied() const { return copied_; }
  // Names copied so far; the listing's count once copied().
  size_t count() const { return count_; }

  // Once copied(): hands the records of the next `max_names` names in
  // order to `visit(const StoredRecord&)`, skipping those gone or no
  // longer admitted. `visit` must not change the store. True while names
  // remain.
  template <typename Visit>
  bool MergeStep(const CRecordStore& store, size_t max_names, Visit visit);
  bool done() const { return copied_ && heap_.empty(); }

  // Bytes the copied names hold now (texts, their ends, the runs); falls
  // as the merge gives runs up.
  size_t held_bytes() const { return held_bytes_; }

 private:
  // One step's names, sorted, back to back; ends[i] is where name i ends.
  struct Run {
    std::string chars;
    std::vector<size_t> ends;
    size_t next = 0;

    std::string_view At(size_t i) const {
      const size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(chars).substr(begin, ends[i] - begin);
    }
    std::string_view Current() const { return At(next); }
  };

  bool Passes(const StoredRecord& record) const;
  // The next name of the merge, its run moved on (and given up when
  // exhausted); only while the heap is not empty.
  std::string PopName();
  void BuildHeap();

  std::string prefix_;
  Admits admits_;
  uint64_t homes_per_step_;
  uint64_t modulus_ = 0;
  uint64_t next_slice_ = 0;
  bool started_ = false;
  bool copied_ = false;
  size_t count_ = 0;
  size_t held_bytes_ = 0;
  std::vector<Run> runs_;
  std::vector<size_t> heap_;  // runs with names left, smallest name on top
};

template <typename Visit>
bool CNameOrderWalk::MergeStep(const CRecordStore& store, size_t max_names, Visit visit) {
  for (size_t taken = 0; taken < max_names && !heap_.empty(); ++taken) {
    const std::string name = PopName();
    const StoredRecord* record = store.Find(name);
    if (record != nullptr && Passes(*record)) visit(*record);
  }
  return !heap_.empty();
}
