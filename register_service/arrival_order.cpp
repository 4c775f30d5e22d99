#include "arrival_order.h"

#include "stored_record.h"

// Only the oldest record has no older neighbour, so a record without
// either neighbour is in the order exactly when it is the only one.
bool CArrivalOrder::Contains(const StoredRecord* record) const {
  return record->older_ != nullptr || record->newer_ != nullptr || oldest_ == record;
}

void CArrivalOrder::MoveToNewest(StoredRecord* record) {
  if (newest_ == record) return;
  Remove(record);
  record->older_ = newest_;
  record->newer_ = nullptr;
  if (newest_ != nullptr)
    newest_->newer_ = record;
  else
    oldest_ = record;
  newest_ = record;
}

void CArrivalOrder::Remove(StoredRecord* record) {
  if (!Contains(record)) return;
  if (record->older_ != nullptr)
    record->older_->newer_ = record->newer_;
  else
    oldest_ = record->newer_;
  if (record->newer_ != nullptr)
    record->newer_->older_ = record->older_;
  else
    newest_ = record->older_;
  record->older_ = nullptr;
  record->newer_ = nullptr;
}

void CArrivalOrder::Replace(const StoredRecord* old_record, StoredRecord* moved) {
  if (moved->older_ != nullptr)
    moved->older_->newer_ = moved;
  else if (oldest_ == old_record)
    oldest_ = moved;
  if (moved->newer_ != nullptr)
    moved->newer_->older_ = moved;
  else if (newest_ == old_record)
    newest_ = moved;
}
