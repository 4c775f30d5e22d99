// CArrivalOrder: the registry's records from the one renewed longest ago to
// the one renewed last, linked through the records themselves
// (StoredRecord::older and newer), so that renewing a record, taking one
// out and finding the oldest each cost a few pointer writes and allocate
// nothing. Since every record lives for the same time after its last
// report, the oldest is always the first to expire.
//
// Each renewal takes the next number of a counter, and the record goes to
// the newest end of the lane of that number (kLanes lists, the number
// modulo kLanes). Records renewed in a random order lie anywhere in
// memory, so a single list would cost one wait for memory per record when
// a sweep follows its links; consecutive renewals are in different lanes,
// so a walk over the lanes (Overdue) has the next record of every lane on
// its way while it hands out the others.
//
// Owned by the record store (record_store.h) beside the records; a record
// must be taken out here before it is freed, and one that moves is
// replaced where it stands. Loop thread only.
#pragma once

#include <cstdint>

class StoredRecord;

class CArrivalOrder {
 public:
  static constexpr uint32_t kLanes = 8;
  class Overdue;

  // Puts `record` at the newest end, taking it from its place first when
  // it is in the order.
  void MoveToNewest(StoredRecord* record);
  // Takes `record` out of the order; nothing when it is not in it.
  void Remove(StoredRecord* record);
  // `moved` is a record of the order moved to a new block with its links
  // as they were: its neighbours and the ends learn its new place.
  void Replace(const StoredRecord* old_record, StoredRecord* moved);
  // The record renewed longest ago; null when the order is empty.
  StoredRecord* oldest() const;
  StoredRecord* newest() const;
  // The oldest record of one lane, whose newer() leads through the lane.
  StoredRecord* oldest_of_lane(uint32_t lane) const { return lanes_[lane].oldest; }

 private:
  struct Lane {
    StoredRecord* oldest = nullptr;
    StoredRecord* newest = nullptr;
  };

  Lane& LaneOf(const StoredRecord* record);
  const Lane& LaneOf(const StoredRecord* record) const;
  bool Contains(const StoredRecord* record) const;
  bool IsNewest(const StoredRecord* record) const;
  StoredRecord* EndOfAll(StoredRecord* Lane::*end, bool last) const;

  Lane lanes_[kLanes];
  uint32_t next_arrival_ = 0;
};

// The records of an order whose deadline (StoredRecord::expires_at_ms) is
// at or before `now_ms`, from the oldest, while the next ones of every
// lane are being fetched. Each lane is in the order of its deadlines, so
// a lane ends at its first record still in time.
//
// The numbers are 32 bits and compared as a difference: a record that
// stays unrenewed for 2^31 renewals of others is handed out out of turn,
// never left out.
class CArrivalOrder::Overdue {
 public:
  Overdue(const CArrivalOrder& order, int64_t now_ms);
  // The next overdue record; null when there is none. Records handed out
  // may be taken out of the order while the walk goes on; no other change
  // of the order may come before it ends.
  StoredRecord* Next();

 private:
  // A lane's head has been read, and is overdue, or the lane has ended.
  void Read(uint32_t lane);
  // The lane whose head has the earliest number (or bound); kLanes when
  // every lane has ended.
  uint32_t EarliestLane() const;
  // The head of `lane`, its successor fetched and the lane moved on.
  StoredRecord* HandOut(uint32_t lane);

  const int64_t now_ms_;
  StoredRecord* heads_[kLanes];
  // The number of a read head; for a head not yet read, a number no
  // later than its own (its predecessor's plus kLanes).
  uint32_t arrivals_[kLanes];
  bool read_[kLanes];
  // The number after the last one handed out.
  uint32_t expected_ = 0;
};
