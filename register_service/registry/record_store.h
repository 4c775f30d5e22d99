// CRecordStore: the registry's records (stored_record.h), each in its own
// block of the store's arena (record_arena.h), found by name through the name index (name_index.h)
// and, with expiry, kept in the order of their reports (arrival_order.h).
//
// The store owns the blocks and is the only one that makes, moves and
// frees them, so the index and the order always point at live records. A
// record moves when a report or its answer no longer fits its block:
// pointers to it are then stale, which is why the calls that can move a
// record return where it now is.
//
// Nothing keeps the records sorted: a lookup never needs it, and every
// insertion and removal would pay for it. Whoever wants them in name order
// (an operator's listing, a watcher's snapshot) sorts the few or many it
// asked for. Owned by the controller; loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "arrival_order.h"
#include "name_index.h"
#include "record_arena.h"
#include "server_info.h"
#include "stored_record.h"

// A record taken out of the store; it is freed with the handle.
struct StoredRecordDeleter {
  CRecordArena* arena = nullptr;
  void operator()(StoredRecord* record) const { StoredRecord::Delete(arena, record); }
};
using RemovedRecord = std::unique_ptr<StoredRecord, StoredRecordDeleter>;

class CRecordStore {
 public:
  CRecordStore() = default;
  ~CRecordStore();
  CRecordStore(const CRecordStore&) = delete;
  CRecordStore& operator=(const CRecordStore&) = delete;

  size_t size() const { return index_.size(); }
  // Bytes of the blocks of the records stored now, heads included: what
  // the records themselves take, without the index and the arena's spare.
  uint64_t record_bytes() const { return record_bytes_; }
  bool empty() const { return size() == 0; }
  // The records that are ready (StoredRecord::ready), counted as records
  // are created, rewritten and removed, so that nobody walks the store to
  // learn it.
  size_t ready_count() const { return ready_count_; }
  // 1 when a record is stored under `name`, else 0.
  size_t count(std::string_view name) const { return Find(name) != nullptr ? 1 : 0; }

  static uint64_t HashOf(std::string_view name) { return CNameIndex::HashOf(name); }
  // The record under `name`, whose hash is `hash` (HashOf); null when none.
  StoredRecord* Find(std::string_view name, uint64_t hash) const { return index_.Find(name, hash); }
  const StoredRecord* Find(std::string_view name) const { return Find(name, HashOf(name)); }

  // Stores `content` as a new record under `name`, whose hash is `hash` and
  // which must not be stored yet. `answer_bytes` is room kept for the
  // answer a lookup may build later (0: none expected).
  StoredRecord* Create(std::string_view name, uint64_t hash, const RegisteredServer& content,
                       size_t answer_bytes);
  // Writes `content` over `record`'s (whose name's hash is `hash`),
  // dropping its answer, with room kept as Create keeps it; the record as
  // it now stands.
  StoredRecord* Rewrite(StoredRecord* record, uint64_t hash, const RegisteredServer& content,
                        size_t answer_bytes);
  // Keeps `frame` as the answer of `record`, moving it when the frame does
  // not fit its block; the record as it now stands.
  StoredRecord* KeepAnswer(StoredRecord* record, std::string_view frame);
  // Takes the record under `name` out; null when there is none.
  RemovedRecord Remove(std::string_view name);
  // Takes `record` out, its name's hash being `hash`: found by its address.
  // Null when it is not stored.
  RemovedRecord Remove(StoredRecord* record, uint64_t hash);

  // The order of arrival, kept only for the records renewed through it.
  void MoveToNewest(StoredRecord* record) { order_.MoveToNewest(record); }
  StoredRecord* oldest() const { return order_.oldest(); }
  // The records past `now_ms`, from the oldest (CArrivalOrder::Overdue).
  CArrivalOrder::Overdue Overdue(int64_t now_ms) const {
    return CArrivalOrder::Overdue(order_, now_ms);
  }
  // Starts loading the index's slot for `hash`, so that a removal of its
  // name a little later does not wait for memory.
  void Prefetch(uint64_t hash) const { index_.Prefetch(hash); }
  // Starts loading the record of `hash` once its slot is in the cache
  // (after Prefetch), when it stands in its home slot.
  void PrefetchRecord(uint64_t hash) const { index_.PrefetchRecord(hash); }

  // Calls `visit(const StoredRecord&)` for every record, in no order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    index_.ForEach([&visit](const StoredRecord* record) { visit(*record); });
  }
  // Calls `visit(const StoredRecord&)` for the records of one slice of
  // the hash space (CNameIndex::ForEachInHashSlice): walking the slices
  // of a modulus in turn, across changes, meets every record that stayed
  // stored throughout once. hash_modulus() is the modulus whose slices
  // cost what they hold now.
  template <typename Visit>
  void ForEachInHashSlice(uint64_t modulus, uint64_t from, uint64_t to, Visit visit) const {
    index_.ForEachInHashSlice(modulus, from, to,
                              [&visit](const StoredRecord* record) { visit(*record); });
  }
  uint64_t hash_modulus() const { return index_.slot_count(); }
  // The records whose name starts with `prefix`, in name order (bytewise).
  // Valid until the next change of the store.
  std::vector<const StoredRecord*> InNameOrder(std::string_view prefix) const;

 private:
  // `record` and the room it needs for `bytes` after the head: moved to a
  // bigger block when it has less, the index and the order told.
  StoredRecord* WithRoom(StoredRecord* record, uint64_t hash, size_t bytes);

  // `record`, out of the index and the order now, to its caller; no longer
  // counted.
  RemovedRecord Handed(StoredRecord* record) {
    if (record != nullptr) {
      ready_count_ -= record->ready() ? 1 : 0;
      record_bytes_ -= record->block_bytes();
    }
    return RemovedRecord(record, StoredRecordDeleter{&arena_});
  }

  // Destroyed last: every record lives in it.
  CRecordArena arena_;
  CNameIndex index_;
  CArrivalOrder order_;
  size_t ready_count_ = 0;
  uint64_t record_bytes_ = 0;
};
