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
#include <chrono>

#include "admin_text.h"
#include "log/log.h"
#include "network/i_network.h"
#include "register.h"

namespace {

constexpr int kSweepIntervalMs = 1000;
// Far enough ahead for the memory to answer, near enough for the cache to
// keep what it loaded.
constexpr int kSweepAhead = 8;
constexpr int64_t kMsPerSecond = 1000;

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

// Each record about to be removed is hashed kSweepAhead records before its
// turn and its slot of the index prefetched: the slot is then in the cache
// when the record is taken out, instead of one wait for memory per record.
// The records themselves come from the order's walk, which fetches them
// ahead (arrival_order.h). The records and their hashes wait in a ring
// until their turn.
void CRegister::SweepExpired() {
  if (expire_ms_ == 0) return;
  ReadClock();
  struct Ahead {
    StoredRecord* record;
    uint64_t hash;
  };
  Ahead ahead[kSweepAhead];
  int ahead_count = 0;  // records hashed and not yet removed
  CArrivalOrder::Overdue overdue = servers_.Overdue(now_ms_);
  StoredRecord* next = overdue.Next();
  for (int64_t removed = 0;; ++removed) {
    while (ahead_count < kSweepAhead && next != nullptr) {
      const uint64_t hash = CRecordStore::HashOf(next->name());
      servers_.Prefetch(hash);
      ahead[(removed + ahead_count++) % kSweepAhead] = Ahead{next, hash};
      next = overdue.Next();
    }
    if (ahead_count == 0) return;
    // Every ordered record is stored; a miss could only come of a bug,
    // and the sweep must not spin on it.
    const Ahead& turn = ahead[removed % kSweepAhead];
    if (!ExpireRecord(turn.record, turn.hash)) return;
    --ahead_count;
  }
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
