// CArrivalOrder: the registry's records from the one renewed longest ago to
// the one renewed last, linked through the records themselves
// (StoredRecord::older and newer), so that renewing a record, taking one
// out and finding the oldest each cost a few pointer writes and allocate
// nothing. Since every record lives for the same time after its last
// report, the oldest is always the first to expire, and a sweep stops at
// the first record that has not.
//
// Owned by the record store (record_store.h) beside the records; a record
// must be taken out here before it is freed, and one that moves is
// replaced where it stands. Loop thread only.
#pragma once

class StoredRecord;

class CArrivalOrder {
 public:
  // Puts `record` at the newest end, taking it from its place first when
  // it is in the order.
  void MoveToNewest(StoredRecord* record);
  // Takes `record` out of the order; nothing when it is not in it.
  void Remove(StoredRecord* record);
  // `moved` is a record of the order moved to a new block with its links
  // as they were: its neighbours and the ends learn its new place.
  void Replace(const StoredRecord* old_record, StoredRecord* moved);
  // The record renewed longest ago; null when the order is empty.
  StoredRecord* oldest() const { return oldest_; }
  StoredRecord* newest() const { return newest_; }

 private:
  bool Contains(const StoredRecord* record) const;

  StoredRecord* oldest_ = nullptr;
  StoredRecord* newest_ = nullptr;
};
