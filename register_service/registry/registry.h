// CRegistry: the service's records and what happens to them. It owns the
// record store (record_store.h), the bounds on what it holds, the expiry
// period with its clock and the time of the read being handled, and the
// sweep that takes out records past their time; it writes the log lines of
// those changes and tells of every change through one callback.
//
// The registry knows records, names and their hashes, the log and the
// platform layer. It may not touch the protocol (frames, requests and
// replies: callers parse and answer), the network library, the admin
// interface or the controller (register.h): whoever wants to hear of a
// change subscribes to the change callback, and whoever reads the records
// in name order walks records() with name_order_walk.h, leaving out those
// InTime refuses.
//
// Every record lives for the same time after its last report, so the
// records in the order of their reports (arrival_order.h) are also in the
// order of their deadlines: a sweep takes records from the old end of each
// lane until one is still in time. Reads compare the record's deadline with
// the time ReadClock read last (one clock read per read callback of the
// controller, not per frame), so no read answers for a record past its
// time even between two sweeps.
//
// A sweep runs in slices: a slice stops after a few milliseconds of work,
// after kSliceRecords records, or when the log queue has room for no more
// expiry lines, and the caller goes on with the rest later (sweep_pending).
// So a million records falling silent together hold the loop for a slice at
// a time, never for the whole of them, and each still gets its line: the
// sweep waits for the log writer instead of overrunning its queue. Each
// slice starts again from the ends of the lanes, so whatever happened to
// the records between two slices (reads expiring some, reports renewing
// others) needs no bookkeeping.
//
// The log lines keep the names of the controller's functions they were
// first written under ("CRegister::SetServerInfo", "CRegister::ExpireRecord"
// and so on): operators and their filters know them by those names.
//
// Owned by the controller; loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "record_change.h"
#include "record_store.h"
#include "server_info.h"

// The bounds a registry starts with: ServerConfig's max_records and
// records_budget_mb when the configuration names none.
constexpr int32_t kDefaultMaxRecords = 10000000;
constexpr int32_t kDefaultRecordsBudgetMiB = 4096;
constexpr int64_t kBytesPerMiB = 1048576;

// What a put did.
enum class PutOutcome {
  kChanged,           // a new record, or one whose content changed
  kRenewed,           // the record's content was already this: only renewed
  kRefusedAtCount,    // a new name while the registry holds max_records
  kRefusedOverBudget  // a new name whose record would pass the byte budget
};

struct PutResult {
  PutOutcome outcome;
  // The bytes of the new record's block, head included; 0 when the name
  // was stored already.
  size_t block_bytes;
};

// What a lookup found.
enum class LookupOutcome { kFound, kNotFound, kNotReady };

struct LookupResult {
  LookupOutcome outcome;
  // The record found (found or not ready); null when none.
  StoredRecord* record;
  // The answer kept beside a found record; empty when none has been built
  // yet (KeepAnswer keeps one) and for every other outcome.
  std::string_view answer;
};

class CRegistry {
 public:
  // Milliseconds on a clock that never goes back; its zero means nothing.
  using MonotonicClock = int64_t (*)();
  // Bytes the log queue can take now before it drops lines.
  using LogRoom = uint64_t (*)();
  // Called once for every change, after the registry has changed:
  // `record` is the content as put after a put, null after a delete or an
  // expiry. `name` and `record` are valid only during the call, which must
  // not change the registry.
  using ChangeCallback = void (*)(void* owner, RecordChange change, std::string_view name,
                                  const RegisteredServer* record);

  // Most records one timed slice of the sweep removes (Sweep).
  static constexpr int64_t kSliceRecords = 16384;
  // Most records the small slice before an operator's read removes.
  static constexpr int64_t kBeforeReadRecords = 64;

  CRegistry() = default;
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // The one subscriber to changes; null: nobody is told.
  void set_change_callback(ChangeCallback callback, void* owner) {
    on_change_ = callback;
    change_owner_ = owner;
  }
  // The subscriber as set, so that one who comes later can pass changes on.
  ChangeCallback change_callback() const { return on_change_; }
  void* change_owner() const { return change_owner_; }
  // The time a record lives after its last report; 0 (the default): for
  // ever. Only with a period are records kept in the order of their
  // reports. Set before the first put.
  void set_expire_ms(int64_t expire_ms) { expire_ms_ = expire_ms; }
  int64_t expire_ms() const { return expire_ms_; }
  // Records stored at once, and the bytes of their blocks together
  // (CRecordStore::record_bytes), past which a new name is refused. Set
  // before the first put.
  void set_bounds(size_t max_records, uint64_t budget_bytes) {
    max_records_ = max_records;
    budget_bytes_ = budget_bytes;
  }
  // Tests drive expiry with a clock of their own, and stand in for the
  // process's log queue; set before the first put.
  void set_clock(MonotonicClock clock) { clock_ = clock; }
  void set_log_room(LogRoom log_room) { log_room_ = log_room; }

  // With an expiry period, reads the clock: the time every read and put
  // until the next ReadClock is handled at.
  void ReadClock() {
    if (expire_ms_ > 0) now_ms_ = clock_();
  }

  // Stores `content` under `name` (whose hash is `hash`, CRecordStore::
  // HashOf), keeping `answer_room` bytes for the answer a lookup may build
  // later, and renews its time. A record past its time counts as gone: it
  // is expired first, and the put makes a new one. A new name past
  // max_records or the byte budget is refused and nothing changes. Emits
  // kPut with `content` when the content changed, kRenew with `content`
  // when the report only renewed the record.
  PutResult Put(std::string_view name, uint64_t hash, const RegisteredServer& content,
                size_t answer_room);
  // The WARN line of a refused put (`result`) of a name of `name_bytes`
  // from conn_id at addr:port, with the figures that refused it. The
  // caller decides whether the peer may cause another line.
  void LogRefusal(const PutResult& result, int32_t conn_id, const char* addr, int32_t port,
                  size_t name_bytes) const;

  // The record under `name` (whose hash is `hash`) for a lookup; one past
  // its time is expired here and not found.
  LookupResult Lookup(std::string_view name, uint64_t hash);
  // Keeps `frame` as the answer of `record` (found by Lookup, its answer
  // not built yet); the answer as it is now kept. `record` may have moved.
  std::string_view KeepAnswer(StoredRecord* record, std::string_view frame) {
    return records_.KeepAnswer(record, frame)->answer_frame();
  }
  // The record under `name`, or null when there is none or it was past
  // its time and has been expired here.
  const StoredRecord* Find(std::string_view name) {
    return FindInTime(name, CRecordStore::HashOf(name));
  }
  // False when `record` is past its time at the time read last.
  bool InTime(const StoredRecord& record) const { return !record.ExpiredAt(now_ms_); }
  // Removes the record under `name` with its index entry and its prebuilt
  // answer, copying it to `removed`, logs the deletion with the name in
  // printable form and `admin_peer`, and emits kDelete. False when there
  // is no such record, or it was past its time (it is expired then, with
  // its line).
  bool Erase(const std::string& name, const std::string& admin_peer, RegisteredServer* removed);

  // One timed slice of the sweep: reads the clock and removes records whose
  // time has passed, oldest first, each with the line
  // `server expired, name:NAME age:SECONDS` and a kExpire, until none is
  // left, about 2 ms of work have been done, kSliceRecords are removed, or
  // the log queue has no room for another line beyond what it keeps for
  // other lines. Touches only the records it removes and the first ones it
  // keeps. Nothing without an expiry period.
  void Sweep() { SweepSlice(kSliceRecords, true); }
  // The small untimed slice before an operator's read: in a steady
  // registry it takes out everything past its time.
  void SweepBeforeRead() { SweepSlice(kBeforeReadRecords, false); }
  // The last slice left records past their time (they are already gone
  // for reads), and it stopped for the log queue's room.
  bool sweep_pending() const { return sweep_pending_; }
  bool sweep_waits_for_log() const { return sweep_waits_for_log_; }

  // The records as they stand, for counts and walks; records past their
  // time that a sweep has not reached yet are among them (InTime).
  const CRecordStore& records() const { return records_; }
  // Records expired (by a sweep or a read) and erased by an operator since
  // the registry was made: each kExpire and kDelete emitted.
  uint64_t expired_total() const { return expired_total_; }
  uint64_t erased_total() const { return erased_total_; }

 private:
  static int64_t SteadyClockMs();
  static uint64_t ProcessLogRoomBytes();
  // Expiry lines the log queue takes now beyond the room it keeps for the
  // service's other lines.
  int64_t ExpiryLinesWithRoom() const;
  // Removes up to `most_records` records past their time (and, `timed`,
  // stops after a slice's time), setting sweep_pending_ and
  // sweep_waits_for_log_.
  void SweepSlice(int64_t most_records, bool timed);
  // A report arrived for `record`: its time starts again from now.
  void Renew(StoredRecord* record);
  // True, with the refusal, when a new record of `block_bytes` does not
  // fit under max_records and the byte budget.
  bool Refuses(size_t block_bytes, PutOutcome* refusal) const;
  // The record under `name` (whose hash is `hash`), or null when there is
  // none or it was past its time and has been expired here.
  StoredRecord* FindInTime(std::string_view name, uint64_t hash);
  // Removes `record`, which is past its time, with its line and its
  // kExpire; false when it is not stored. `hash` is CRecordStore::HashOf
  // of its name.
  bool ExpireRecord(StoredRecord* record, uint64_t hash);
  void Emit(RecordChange change, std::string_view name, const RegisteredServer* record) {
    if (on_change_ != nullptr) on_change_(change_owner_, change, name, record);
  }

  CRecordStore records_;
  ChangeCallback on_change_ = nullptr;
  void* change_owner_ = nullptr;
  size_t max_records_ = kDefaultMaxRecords;
  uint64_t budget_bytes_ = static_cast<uint64_t>(kDefaultRecordsBudgetMiB) * kBytesPerMiB;
  // Expiry: the time a record lives after its last report (0: for ever)
  // and the time read last.
  MonotonicClock clock_ = &CRegistry::SteadyClockMs;
  int64_t expire_ms_ = 0;
  int64_t now_ms_ = 0;
  // The sweep: records past their time are left after the last slice; it
  // stopped for the log queue's room.
  LogRoom log_room_ = &CRegistry::ProcessLogRoomBytes;
  bool sweep_pending_ = false;
  bool sweep_waits_for_log_ = false;
  uint64_t expired_total_ = 0;
  uint64_t erased_total_ = 0;
};
