// CRegister's expiry of records that no report renewed in time: the
// deadline each report sets, the check where a record is read, and the
// sweep that gives back what has expired.
//
// Every record lives for the same time after its last report, so the
// records in the order of their reports (arrival_order.h) are also in the
// order of their deadlines: a sweep takes records from the old end of each
// lane until one is still in time. Lookups compare the record's deadline with the
// time of the read callback they run in (one clock read per read, not per
// frame), so no lookup answers for a record past its time even between
// two sweeps.
//
// A sweep runs in slices: a slice stops after kSliceMicros of work, after
// kSliceRecords records, or when the log queue has room for no more expiry
// lines, and the loop's next pass goes on with the rest (RunLoopPass). So
// a million records falling silent together hold the loop for a slice at a
// time, never for the whole of them, and each still gets its line: the
// sweep waits for the log writer instead of overrunning its queue. Each
// slice starts again from the ends of the lanes, so whatever happened to
// the records between two slices (lookups expiring some, reports renewing
// others) needs no bookkeeping.
#include <algorithm>
#include <chrono>

#include "printable_name.h"
#include "log/file_log_sink.h"
#include "log/files_manage.h"
#include "log/log.h"
#include "log/msg_queue.h"
#include "network/i_network.h"
#include "platform/platform.h"
#include "register.h"

namespace {

constexpr int kSweepIntervalMs = 1000;
// Far enough ahead for the memory to answer, near enough for the cache to
// keep what it loaded.
constexpr int kSweepAhead = 8;
constexpr int64_t kMsPerSecond = 1000;
// A slice's work: short against the 10 ms a lookup may already wait in the
// default loop, long against the set-up of a slice. The clock is read every
// kSliceClockRecords records (a few dozen microseconds of work apart).
constexpr int64_t kSliceMicros = 2000;
constexpr int64_t kSliceClockRecords = 64;
// A bound that holds even where the clock is not the limit (a test's clock,
// a machine far faster than this one): at about 300 ns a record with its
// line, 16,384 records are about 5 ms.
constexpr int64_t kSliceRecords = 16384;
// An admin request sweeps only this much before it answers: enough for the
// few records that fall due in a second of a steady registry, little enough
// that many operators polling at once add nothing noticeable to the loop.
constexpr int64_t kAdminSliceRecords = 64;
// The most an expiry line takes in the log queue (its header, and the
// longest stamped line with its NUL), and the part of the queue kept free
// for every other line the service writes meanwhile.
constexpr uint64_t kQueuedLineBytes = kRecordHeaderBytes + kStampedLineBytes;
constexpr uint64_t kLogRoomKeptBytes = kQueueMaxBytes / 8;
// While a sweep waits for the log writer in the event loop, the loop
// checks again after this pause rather than spinning.
constexpr int kLogWaitMs = 1;

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t CRegister::SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool CRegister::StartExpiry() {
  expire_ms_ = static_cast<int64_t>(config_.expire_seconds) * kMsPerSecond;
  if (expire_ms_ == 0) return true;
  // The timer lives as long as the engine, which is the controller's.
  if (network_->CreateTimer(kSweepIntervalMs, &CRegister::on_expiry_timer, this) >= 0) return true;
  LOG_ERROR("CRegister::Start", "create expiry timer failed, expire:%d", config_.expire_seconds);
  return false;
}

void CRegister::on_expiry_timer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  static_cast<CRegister*>(owner)->SweepExpired();
}

uint64_t CRegister::ProcessLogRoomBytes() {
  const uint64_t used = CFilesManage::GetInstance()->queue()->WriteUsed();
  return used < kQueueMaxBytes ? kQueueMaxBytes - used : 0;
}

int64_t CRegister::ExpiryLinesWithRoom() const {
  const uint64_t room = log_room_();
  if (room <= kLogRoomKeptBytes) return 0;
  return static_cast<int64_t>((room - kLogRoomKeptBytes) / kQueuedLineBytes);
}

void CRegister::SweepExpired() {
  swept_in_pass_ = true;
  SweepSlice(kSliceRecords, true);
}

void CRegister::SweepBeforeAdmin() { SweepSlice(kAdminSliceRecords, false); }

void CRegister::ContinueSweep() {
  if (!sweep_pending_ || swept_in_pass_) return;
  SweepExpired();
  // The writer needs the time more than a loop that would find the queue
  // still full; the default loop sleeps after every pass anyway.
  if (sweep_waits_for_log_ && config_.loop == LoopMode::kEvent)
    platform::SleepMilliseconds(kLogWaitMs);
}

// Each record about to be removed is hashed kSweepAhead records before its
// turn and its slot of the index prefetched: the slot is then in the cache
// when the record is taken out, instead of one wait for memory per record.
// The records themselves come from the order's walk, which fetches them
// ahead (arrival_order.h). The records and their hashes wait in a ring
// until their turn; those still in it when the slice stops stay stored
// for the next one.
void CRegister::SweepSlice(int64_t most_records, bool timed) {
  if (expire_ms_ == 0) return;
  ReadClock();
  const int64_t lines_with_room = ExpiryLinesWithRoom();
  const int64_t limit = std::min(most_records, lines_with_room);
  const int64_t deadline_us = timed ? SteadyMicros() + kSliceMicros : 0;
  struct Ahead {
    StoredRecord* record;
    uint64_t hash;
  };
  Ahead ahead[kSweepAhead];
  int ahead_count = 0;  // records hashed and not yet removed
  CArrivalOrder::Overdue overdue = servers_.Overdue(now_ms_);
  StoredRecord* next = overdue.Next();
  int64_t removed = 0;
  for (;; ++removed) {
    while (ahead_count < kSweepAhead && next != nullptr) {
      const uint64_t hash = CRecordStore::HashOf(next->name());
      servers_.Prefetch(hash);
      ahead[(removed + ahead_count++) % kSweepAhead] = Ahead{next, hash};
      next = overdue.Next();
    }
    if (ahead_count == 0) break;
    if (removed == limit) break;
    if (timed && removed % kSliceClockRecords == kSliceClockRecords - 1 &&
        SteadyMicros() >= deadline_us)
      break;
    // Every ordered record is stored; a miss could only come of a bug,
    // and the sweep must not spin on it.
    const Ahead& turn = ahead[removed % kSweepAhead];
    if (!ExpireRecord(turn.record, turn.hash)) {
      ahead_count = 0;
      break;
    }
    --ahead_count;
  }
  sweep_pending_ = ahead_count > 0;
  sweep_waits_for_log_ = sweep_pending_ && removed == lines_with_room;
}

void CRegister::Renew(StoredRecord* record) {
  if (expire_ms_ == 0) return;
  record->set_expires_at_ms(now_ms_ + expire_ms_);
  servers_.MoveToNewest(record);
}

// The record is taken out of the store whole, so its name stays readable
// for the line and the watchers until the handle frees it with its answer.
bool CRegister::ExpireRecord(StoredRecord* record, uint64_t hash) {
  const RemovedRecord removed = servers_.Remove(record, hash);
  if (removed == nullptr) return false;
  const int64_t arrived_ms = removed->expires_at_ms() - expire_ms_;
  const long long age_seconds = static_cast<long long>((now_ms_ - arrived_ms) / kMsPerSecond);
  PrintableForm printable;
  WritePrintableForLog(removed->name(), &printable);
  LOG_INFO("CRegister::ExpireRecord", "server expired, name:%s age:%lld", printable.text,
           age_seconds);
  PublishChange(RecordChange::kExpire, removed->name(), nullptr);
  return true;
}
