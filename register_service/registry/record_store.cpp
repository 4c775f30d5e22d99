/*
 * Creates, rewrites, moves and removes records while keeping the name index, the arrival order and
 * two running totals in step with the arena's blocks. Rewrite and KeepAnswer go through WithRoom,
 * which may move the record, so callers must go on with the returned pointer. Both removals unlink
 * a record before Handed settles the totals.
 */
#include "record_store.h"

#include <algorithm>

CRecordStore::~CRecordStore() {
  index_.ForEach([this](StoredRecord* record) { StoredRecord::Delete(&arena_, record); });
}

StoredRecord* CRecordStore::Create(std::string_view name, uint64_t hash,
                                   const RegisteredServer& content, size_t answer_bytes) {
  StoredRecord* record = StoredRecord::New(&arena_, name, content, answer_bytes);
  index_.Insert(record, hash);
  ready_count_ += record->ready() ? 1 : 0;
  record_bytes_ += record->block_bytes();
  return record;
}

StoredRecord* CRecordStore::Rewrite(StoredRecord* record, uint64_t hash,
                                    const RegisteredServer& content, size_t answer_bytes) {
  // Read before the content is overwritten: a record that stops being ready changes the count by
  // -1 + 0, an unchanged one by nothing.
  const bool was_ready = record->ready();
  record = WithRoom(record, hash, StoredRecord::RoomFor(record->name(), content, answer_bytes));
  record->Rewrite(content);
  ready_count_ = ready_count_ - (was_ready ? 1 : 0) + (record->ready() ? 1 : 0);
  return record;
}

StoredRecord* CRecordStore::KeepAnswer(StoredRecord* record, std::string_view frame) {
  if (record->RoomForAnswer(frame.size()) > record->room())
    record = WithRoom(record, HashOf(record->name()), record->RoomForAnswer(frame.size()));
  record->KeepAnswer(frame);
  return record;
}

// A block never shrinks: a server whose texts change back and forth keeps
// reusing its own.
StoredRecord* CRecordStore::WithRoom(StoredRecord* record, uint64_t hash, size_t bytes) {
  if (bytes <= record->room()) return record;
  const StoredRecord* old_record = record;
  // The old size comes off before the move; afterwards the old pointer is stale and only tells
  // both Replace calls which entry to swap.
  record_bytes_ -= record->block_bytes();
  StoredRecord* moved = StoredRecord::Moved(&arena_, record, bytes);
  record_bytes_ += moved->block_bytes();
  index_.Replace(old_record, moved, hash);
  order_.Replace(old_record, moved);
  return moved;
}

RemovedRecord CRecordStore::Remove(std::string_view name) {
  StoredRecord* record = index_.Remove(name, HashOf(name));
  if (record == nullptr) return RemovedRecord();
  order_.Remove(record);
  return Handed(record);
}

RemovedRecord CRecordStore::Remove(StoredRecord* record, uint64_t hash) {
  // A record the index does not hold leaves the order and the totals untouched.
  if (!index_.Remove(record, hash)) return RemovedRecord();
  order_.Remove(record);
  return Handed(record);
}

std::vector<const StoredRecord*> CRecordStore::InNameOrder(std::string_view prefix) const {
  std::vector<const StoredRecord*> records;
  index_.ForEach([&](const StoredRecord* record) {
    // substr stops at the name's end, so a name shorter than the prefix just fails to match; an
    // empty prefix takes every record.
    if (record->name().substr(0, prefix.size()) == prefix) records.push_back(record);
  });
  std::sort(records.begin(), records.end(),
            [](const StoredRecord* a, const StoredRecord* b) { return a->name() < b->name(); });
  return records;
}
