// CNameIndex: every record of the registry by its name, hashed, so that a
// lookup costs one hash and usually one cache line of the table before the
// record itself.
//
// Open addressing: a power-of-two table of (hash, record) slots,
// probed linearly from the slot the hash points to. A removal moves the
// slots of its run back into the gap, so there are no tombstones and a
// probe ends at the first empty slot. The table doubles before it is more
// than three quarters full; it never shrinks. A slot is 16 bytes, so the
// index costs 21 to 43 bytes per name. Removing a name touches only its own
// run of slots (no list of nodes to relink, no allocation given back),
// which is what lets a sweep remove thousands of expired records quickly.
//
// The names are not copied: the hash and the record's own name stand for
// them. A record must leave the index before it is freed, and a record
// that moves is replaced where it stands. Owned by the record store (record_store.h);
// loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class StoredRecord;

class CNameIndex {
 public:
  CNameIndex() = default;
  ~CNameIndex();
  CNameIndex(const CNameIndex&) = delete;
  CNameIndex& operator=(const CNameIndex&) = delete;

  // The record under `name`, whose hash is `hash` (HashOf); null when the
  // name is not indexed.
  StoredRecord* Find(std::string_view name, uint64_t hash) const;
  // Indexes `record` under its name, whose hash is `hash`; the name must
  // not be indexed yet.
  void Insert(StoredRecord* record, uint64_t hash);
  // Takes `name` out; the record it named, null when it is not indexed.
  StoredRecord* Remove(std::string_view name, uint64_t hash);
  // Takes `record`, whose name has the hash `hash`, out: found by its
  // address, without comparing names. False when it is not indexed.
  bool Remove(const StoredRecord* record, uint64_t hash);
  // Points the slot of `old_record` at `new_record`, the same record moved.
  void Replace(const StoredRecord* old_record, StoredRecord* new_record, uint64_t hash);
  // Calls `visit(StoredRecord*)` for every indexed record, in no order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (size_t at = 0; at < slot_count_; ++at)
      if (slots_[at].hash != 0) visit(slots_[at].record);
  }
  // Calls `visit(StoredRecord*)` for every indexed record whose hash,
  // modulo `modulus` (a power of two), lies in [from, to): a slice of the
  // hash space. Whatever the table went through between two calls (growth,
  // removals shifting slots back), a slice names the records of its hashes
  // and no others, so consecutive slices visit every record that stayed
  // indexed throughout exactly once. Costs the slots of the slice's homes
  // and the rest of the runs they end in, for a `modulus` up to
  // slot_count(); a larger one costs a pass over the whole table.
  template <typename Visit>
  void ForEachInHashSlice(uint64_t modulus, uint64_t from, uint64_t to, Visit visit) const;
  // The slots of the table now: a power of two, 0 before the first name.
  size_t slot_count() const { return slot_count_; }
  // Starts loading the table's slot for `hash` into the cache, so that a
  // Remove of its name a little later does not wait for memory.
  void Prefetch(uint64_t hash) const;
  // Starts loading the record in the home slot of `hash` when that slot
  // holds `hash`: once Prefetch has brought the slot in, the record a
  // lookup of the name is about to read.
  void PrefetchRecord(uint64_t hash) const;
  size_t size() const { return size_; }
  // The slots a lookup of `name`, whose hash is `hash`, reads: from its
  // home to its own slot, or to the empty one that ends the run when it is
  // not indexed. What an unlucky or hostile set of names costs each lookup.
  size_t ProbeLength(std::string_view name, uint64_t hash) const;

  // What the index files `name` under; never 0. Keyed with the process's
  // secret (name_hash_key.h): the same name hashes alike within a process,
  // differently in another.
  static uint64_t HashOf(std::string_view name);

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty; a name's hash is never 0
    StoredRecord* record = nullptr;
  };

  size_t HomeOf(uint64_t hash) const { return static_cast<size_t>(hash) & mask_; }
  // The first slot from the home of `hash` that is empty or holds `hash`
  // and a record `matches` accepts.
  template <typename Matches>
  size_t Probe(uint64_t hash, Matches matches) const;
  size_t SlotOf(std::string_view name, uint64_t hash) const;
  size_t SlotOf(const StoredRecord* record, uint64_t hash) const;
  // Empties the full slot `gap`.
  void RemoveAt(size_t gap);
  void Grow();

  // Zeroed pages from the system (every slot empty), which it may back
  // with huge pages: a table of millions of slots then costs few TLB misses.
  Slot* slots_ = nullptr;
  size_t slot_count_ = 0;
  size_t mask_ = 0;  // slot_count_ - 1 once there is a table
  size_t size_ = 0;
};

// A record lies at or after its home slot, every slot between the two
// full: so the records whose homes are in [lo, hi) all lie between lo and
// the first empty slot at or after hi, whatever moved them.
template <typename Visit>
void CNameIndex::ForEachInHashSlice(uint64_t modulus, uint64_t from, uint64_t to,
                                    Visit visit) const {
  if (slot_count_ == 0 || from >= to) return;
  const uint64_t in_slice = modulus - 1;
  const auto admits = [&](uint64_t hash) {
    const uint64_t rest = hash & in_slice;
    return rest >= from && rest < to;
  };
  if (modulus > slot_count_) {
    for (size_t at = 0; at < slot_count_; ++at)
      if (slots_[at].hash != 0 && admits(slots_[at].hash)) visit(slots_[at].record);
    return;
  }
  for (uint64_t base = 0; base < slot_count_; base += modulus) {
    const uint64_t lo = base + from;
    const uint64_t hi = base + to;
    for (uint64_t linear = lo; linear < lo + slot_count_; ++linear) {
      const Slot& slot = slots_[linear & mask_];
      if (slot.hash == 0) {
        if (linear >= hi) break;
        continue;
      }
      const uint64_t home = HomeOf(slot.hash);
      if (home >= lo && home < hi) visit(slot.record);
    }
  }
}
