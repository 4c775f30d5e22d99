#include "registry.h"

#include <algorithm>
#include <chrono>

#include "log/file_log_sink.h"
#include "log/files_manage.h"
#include "log/log.h"
#include "log/msg_queue.h"
#include "printable_name.h"

namespace {

// Far enough ahead for the memory to answer, near enough for the cache to
// keep what it loaded.
constexpr int kSweepAhead = 8;
constexpr int64_t kMsPerSecond = 1000;
// A slice's work: short against the 10 ms a lookup may already wait in the
// default loop, long against the set-up of a slice. The clock is read every
// kSliceClockRecords records (a few dozen microseconds of work apart).
// CRegistry::kSliceRecords bounds a slice even where the clock is not the
// limit (a test's clock, a machine far faster than this one): at about
// 300 ns a record with its line, 16,384 records are about 5 ms.
constexpr int64_t kSliceMicros = 2000;
constexpr int64_t kSliceClockRecords = 64;
// The most an expiry line takes in the log queue (its header, and the
// longest stamped line with its NUL), and the part of the queue kept free
// for every other line the service writes meanwhile.
constexpr uint64_t kQueuedLineBytes = kRecordHeaderBytes + kStampedLineBytes;
constexpr uint64_t kLogRoomKeptBytes = kQueueMaxBytes / 8;

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The before-read slice is enough for the few records that fall due in a
// second of a steady registry, little enough that many operators polling
// at once add nothing noticeable to the loop.
static_assert(CRegistry::kBeforeReadRecords < CRegistry::kSliceRecords,
              "the slice before a read is the small one");

PutResult CRegistry::Put(std::string_view name, uint64_t hash, const RegisteredServer& content,
                         size_t answer_room) {
  // A record past its time is gone even before a sweep has removed it: a
  // put for it starts a new one, which a subscriber sees as an expiry and
  // a put.
  StoredRecord* existing = FindInTime(name, hash);
  const bool changed = existing == nullptr || !existing->SameContent(content);
  size_t block_bytes = 0;
  // A name already stored always renews: its record grows by a few short
  // fields at most, while a new name can cost up to a frame.
  if (existing == nullptr) {
    block_bytes = sizeof(StoredRecord) + StoredRecord::RoomFor(name, content, answer_room);
    PutOutcome refusal = PutOutcome::kChanged;
    if (Refuses(block_bytes, &refusal)) return PutResult{refusal, block_bytes};
  }
  StoredRecord* record = existing != nullptr
                             ? records_.Rewrite(existing, hash, content, answer_room)
                             : records_.Create(name, hash, content, answer_room);
  Renew(record);
  if (!changed) {
    Emit(RecordChange::kRenew, name, &content);
    return PutResult{PutOutcome::kRenewed, block_bytes};
  }
  Emit(RecordChange::kPut, name, &content);
  return PutResult{PutOutcome::kChanged, block_bytes};
}

bool CRegistry::Refuses(size_t block_bytes, PutOutcome* refusal) const {
  if (records_.size() >= max_records_) {
    *refusal = PutOutcome::kRefusedAtCount;
    return true;
  }
  if (records_.record_bytes() + block_bytes <= budget_bytes_) return false;
  *refusal = PutOutcome::kRefusedOverBudget;
  return true;
}

void CRegistry::LogRefusal(const PutResult& result, int32_t conn_id, const char* addr, int32_t port,
                           size_t name_bytes) const {
  if (result.outcome == PutOutcome::kRefusedAtCount) {
    LOG_WARN("CRegister::SetServerInfo",
             "new record refused, records at max_records, conn_id:%d addr:%s:%d name len:%zu "
             "records:%zu max_records:%d",
             conn_id, addr, port, name_bytes, records_.size(), static_cast<int>(max_records_));
  } else if (result.outcome == PutOutcome::kRefusedOverBudget) {
    LOG_WARN("CRegister::SetServerInfo",
             "new record refused, records over records_budget_mb, conn_id:%d addr:%s:%d name "
             "len:%zu bytes:%zu record bytes:%llu budget:%llu",
             conn_id, addr, port, name_bytes, result.block_bytes,
             static_cast<unsigned long long>(records_.record_bytes()),
             static_cast<unsigned long long>(budget_bytes_));
  }
}

LookupResult CRegistry::Lookup(std::string_view name, uint64_t hash) {
  StoredRecord* found = FindInTime(name, hash);
  if (found == nullptr) return LookupResult{LookupOutcome::kNotFound, nullptr, {}};
  // An answer is built only for a ready record.
  if (!found->answer_frame().empty())
    return LookupResult{LookupOutcome::kFound, found, found->answer_frame()};
  if (!found->ready()) return LookupResult{LookupOutcome::kNotReady, found, {}};
  return LookupResult{LookupOutcome::kFound, found, {}};
}

StoredRecord* CRegistry::FindInTime(std::string_view name, uint64_t hash) {
  StoredRecord* found = records_.Find(name, hash);
  if (found == nullptr || InTime(*found)) return found;
  ExpireRecord(found, hash);
  return nullptr;
}

bool CRegistry::Erase(const std::string& name, const std::string& admin_peer,
                      RegisteredServer* removed) {
  const uint64_t hash = CRecordStore::HashOf(name);
  StoredRecord* found = FindInTime(name, hash);
  if (found == nullptr) return false;
  const RemovedRecord record = records_.Remove(found, hash);
  if (record == nullptr) return false;
  *removed = record->Copy();
  LOG_INFO("CRegister::EraseRecord", "server deleted, name:%s admin:%s",
           PrintableForLog(name).c_str(), admin_peer.c_str());
  ++erased_total_;
  Emit(RecordChange::kDelete, name, nullptr);
  return true;
}

void CRegistry::Renew(StoredRecord* record) {
  if (expire_ms_ == 0) return;
  record->set_expires_at_ms(now_ms_ + expire_ms_);
  records_.MoveToNewest(record);
}

// The record is taken out of the store whole, so its name stays readable
// for the line and the subscriber until the handle frees it with its
// answer.
bool CRegistry::ExpireRecord(StoredRecord* record, uint64_t hash) {
  const RemovedRecord removed = records_.Remove(record, hash);
  if (removed == nullptr) return false;
  const int64_t arrived_ms = removed->expires_at_ms() - expire_ms_;
  const long long age_seconds = static_cast<long long>((now_ms_ - arrived_ms) / kMsPerSecond);
  PrintableForm printable;
  WritePrintableForLog(removed->name(), &printable);
  LOG_INFO("CRegister::ExpireRecord", "server expired, name:%s age:%lld", printable.text,
           age_seconds);
  ++expired_total_;
  Emit(RecordChange::kExpire, removed->name(), nullptr);
  return true;
}

int64_t CRegistry::SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t CRegistry::ProcessLogRoomBytes() {
  const uint64_t used = CFilesManage::GetInstance()->queue()->WriteUsed();
  return used < kQueueMaxBytes ? kQueueMaxBytes - used : 0;
}

int64_t CRegistry::ExpiryLinesWithRoom() const {
  const uint64_t room = log_room_();
  if (room <= kLogRoomKeptBytes) return 0;
  return static_cast<int64_t>((room - kLogRoomKeptBytes) / kQueuedLineBytes);
}

// Each record about to be removed is hashed kSweepAhead records before its
// turn and its slot of the index prefetched: the slot is then in the cache
// when the record is taken out, instead of one wait for memory per record.
// The records themselves come from the order's walk, which fetches them
// ahead (arrival_order.h). The records and their hashes wait in a ring
// until their turn; those still in it when the slice stops stay stored
// for the next one.
void CRegistry::SweepSlice(int64_t most_records, bool timed) {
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
  CArrivalOrder::Overdue overdue = records_.Overdue(now_ms_);
  StoredRecord* next = overdue.Next();
  int64_t removed = 0;
  for (;; ++removed) {
    while (ahead_count < kSweepAhead && next != nullptr) {
      const uint64_t hash = CRecordStore::HashOf(next->name());
      records_.Prefetch(hash);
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
