#include "arrival_order.h"

#include "stored_record.h"

namespace {

// Numbers wrap; within 2^31 of each other the difference tells which came
// first.
bool Earlier(uint32_t arrival, uint32_t other) { return static_cast<int32_t>(arrival - other) < 0; }

}  // namespace

CArrivalOrder::Lane& CArrivalOrder::LaneOf(const StoredRecord* record) {
  return lanes_[record->arrival_ % kLanes];
}

const CArrivalOrder::Lane& CArrivalOrder::LaneOf(const StoredRecord* record) const {
  return lanes_[record->arrival_ % kLanes];
}

// Only the oldest record of a lane has no older neighbour, so a record
// without either neighbour is in the order exactly when it is the only one
// of its lane.
bool CArrivalOrder::Contains(const StoredRecord* record) const {
  if (record->older_ != nullptr || record->newer_ != nullptr) return true;
  return LaneOf(record).oldest == record;
}

StoredRecord* CArrivalOrder::oldest() const { return EndOfAll(&Lane::oldest, false); }

StoredRecord* CArrivalOrder::newest() const { return EndOfAll(&Lane::newest, true); }

// Of the lanes' `end` records, the one renewed first, or with `last` the
// one renewed last. Two lanes never hold the same number.
StoredRecord* CArrivalOrder::EndOfAll(StoredRecord* Lane::*end, bool last) const {
  StoredRecord* found = nullptr;
  for (const Lane& lane : lanes_) {
    StoredRecord* candidate = lane.*end;
    if (candidate == nullptr) continue;
    if (found == nullptr || Earlier(candidate->arrival_, found->arrival_) != last)
      found = candidate;
  }
  return found;
}

bool CArrivalOrder::IsNewest(const StoredRecord* record) const {
  return record->arrival_ + 1 == next_arrival_ && LaneOf(record).newest == record;
}

void CArrivalOrder::MoveToNewest(StoredRecord* record) {
  // A server that reports again and again before any other keeps its place.
  if (IsNewest(record)) return;
  Remove(record);
  record->arrival_ = next_arrival_++;
  Lane& lane = LaneOf(record);
  record->older_ = lane.newest;
  record->newer_ = nullptr;
  if (lane.newest != nullptr)
    lane.newest->newer_ = record;
  else
    lane.oldest = record;
  lane.newest = record;
}

void CArrivalOrder::Remove(StoredRecord* record) {
  if (!Contains(record)) return;
  Lane& lane = LaneOf(record);
  if (record->older_ != nullptr)
    record->older_->newer_ = record->newer_;
  else
    lane.oldest = record->newer_;
  if (record->newer_ != nullptr)
    record->newer_->older_ = record->older_;
  else
    lane.newest = record->older_;
  record->older_ = nullptr;
  record->newer_ = nullptr;
}

void CArrivalOrder::Replace(const StoredRecord* old_record, StoredRecord* moved) {
  Lane& lane = LaneOf(moved);
  if (moved->older_ != nullptr)
    moved->older_->newer_ = moved;
  else if (lane.oldest == old_record)
    lane.oldest = moved;
  if (moved->newer_ != nullptr)
    moved->newer_->older_ = moved;
  else if (lane.newest == old_record)
    lane.newest = moved;
}

// Every head is fetched before any is read, so their waits overlap.
CArrivalOrder::Overdue::Overdue(const CArrivalOrder& order, int64_t now_ms) : now_ms_(now_ms) {
  for (uint32_t lane = 0; lane < kLanes; ++lane) {
    heads_[lane] = order.lanes_[lane].oldest;
    if (heads_[lane] != nullptr) __builtin_prefetch(heads_[lane]);
  }
  for (uint32_t lane = 0; lane < kLanes; ++lane) Read(lane);
  const uint32_t first = EarliestLane();
  if (first != kLanes) expected_ = arrivals_[first];
}

void CArrivalOrder::Overdue::Read(uint32_t lane) {
  read_[lane] = true;
  StoredRecord* head = heads_[lane];
  if (head == nullptr) return;
  if (!head->ExpiredAt(now_ms_)) {
    heads_[lane] = nullptr;
    return;
  }
  arrivals_[lane] = head->arrival_;
}

uint32_t CArrivalOrder::Overdue::EarliestLane() const {
  uint32_t first = kLanes;
  for (uint32_t lane = 0; lane < kLanes; ++lane) {
    if (heads_[lane] == nullptr) continue;
    if (first == kLanes || Earlier(arrivals_[lane], arrivals_[first])) first = lane;
  }
  return first;
}

// When nothing was renewed or taken out between, the next number is the
// head of its own lane and no other lane needs a look. Otherwise the lane
// with the earliest number is found; a head not yet read is read only once
// its lower bound is the earliest of all: by then the other lanes have
// handed out the records between, while it was on its way.
StoredRecord* CArrivalOrder::Overdue::Next() {
  const uint32_t expected_lane = expected_ % kLanes;
  if (heads_[expected_lane] != nullptr) {
    if (!read_[expected_lane]) Read(expected_lane);
    if (heads_[expected_lane] != nullptr && arrivals_[expected_lane] == expected_)
      return HandOut(expected_lane);
  }
  for (;;) {
    const uint32_t first = EarliestLane();
    if (first == kLanes) return nullptr;
    if (read_[first]) return HandOut(first);
    Read(first);
  }
}

StoredRecord* CArrivalOrder::Overdue::HandOut(uint32_t lane) {
  StoredRecord* record = heads_[lane];
  StoredRecord* next = record->newer_;
  heads_[lane] = next;
  if (next != nullptr) {
    __builtin_prefetch(next);
    arrivals_[lane] = record->arrival_ + kLanes;
    read_[lane] = false;
  }
  expected_ = record->arrival_ + 1;
  return record;
}
