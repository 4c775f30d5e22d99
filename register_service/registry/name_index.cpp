#include "name_index.h"

#include "log/log.h"
#include "name_hash_key.h"
#include "page_reservation.h"
#include "platform/platform.h"
#include "stored_record.h"

namespace {

constexpr size_t kFirstSlots = 256;  // one page of slots

}  // namespace

// Names come from peers. An unkeyed hash (the standard library's has a
// fixed starting value) lets a peer compute, offline, thousands of names with one
// value, which then share one run: every report and lookup of them walks
// it all. Keyed with the process's secret, no name set computed elsewhere
// lands together. The hash mixes every byte into every bit, so the low
// bits alone pick the home slot well.
uint64_t CNameIndex::HashOf(std::string_view name) {
  const uint64_t hash = SipHash13(ProcessHashKey(), name);
  return hash != 0 ? hash : 1;
}

size_t CNameIndex::ProbeLength(std::string_view name, uint64_t hash) const {
  if (size_ == 0) return 0;
  return ((SlotOf(name, hash) - HomeOf(hash)) & mask_) + 1;
}

template <typename Matches>
size_t CNameIndex::Probe(uint64_t hash, Matches matches) const {
  size_t at = HomeOf(hash);
  while (slots_[at].hash != 0 && (slots_[at].hash != hash || !matches(slots_[at].record)))
    at = (at + 1) & mask_;
  return at;
}

size_t CNameIndex::SlotOf(std::string_view name, uint64_t hash) const {
  return Probe(hash, [name](const StoredRecord* record) { return record->name() == name; });
}

size_t CNameIndex::SlotOf(const StoredRecord* record, uint64_t hash) const {
  return Probe(hash, [record](const StoredRecord* held) { return held == record; });
}

StoredRecord* CNameIndex::Find(std::string_view name, uint64_t hash) const {
  if (size_ == 0) return nullptr;
  return slots_[SlotOf(name, hash)].record;
}

void CNameIndex::Insert(StoredRecord* record, uint64_t hash) {
  if ((size_ + 1) * 4 > slot_count_ * 3) Grow();
  size_t at = HomeOf(hash);
  while (slots_[at].hash != 0) at = (at + 1) & mask_;
  slots_[at] = Slot{hash, record};
  ++size_;
}

StoredRecord* CNameIndex::Remove(std::string_view name, uint64_t hash) {
  if (size_ == 0) return nullptr;
  const size_t at = SlotOf(name, hash);
  StoredRecord* removed = slots_[at].record;
  if (removed != nullptr) RemoveAt(at);
  return removed;
}

bool CNameIndex::Remove(const StoredRecord* record, uint64_t hash) {
  if (size_ == 0) return false;
  const size_t at = SlotOf(record, hash);
  if (slots_[at].hash == 0) return false;
  RemoveAt(at);
  return true;
}

void CNameIndex::Replace(const StoredRecord* old_record, StoredRecord* new_record, uint64_t hash) {
  if (size_ == 0) return;
  Slot& slot = slots_[SlotOf(old_record, hash)];
  if (slot.hash != 0) slot.record = new_record;
}

// Backward shift: every later slot of the run whose home does not lie
// between the gap and itself (cyclically) can move into the gap, which
// then moves on to where it was; the run ends at an empty slot.
void CNameIndex::RemoveAt(size_t gap) {
  for (size_t at = (gap + 1) & mask_; slots_[at].hash != 0; at = (at + 1) & mask_) {
    const size_t home = HomeOf(slots_[at].hash);
    if (((at - home) & mask_) >= ((at - gap) & mask_)) {
      slots_[gap] = slots_[at];
      gap = at;
    }
  }
  slots_[gap] = Slot{};
  --size_;
}

void CNameIndex::Prefetch(uint64_t hash) const {
  if (size_ != 0) __builtin_prefetch(&slots_[HomeOf(hash)], 1);
}

// A typical record with its answer: the 64-byte head, the texts, then the
// answer, which repeats the name and the address (about 210 bytes for an
// 18-character name). Its size is in the head, which is not in the cache
// yet, so the lines a record of that size covers are all asked for: the
// answer is copied out right after the name is compared, and a line
// missed there is a wait per lookup.
void CNameIndex::PrefetchRecord(uint64_t hash) const {
  if (size_ == 0) return;
  const Slot& slot = slots_[HomeOf(hash)];
  if (slot.hash != hash) return;
  constexpr uintptr_t kLineBytes = 64;
  constexpr uintptr_t kTypicalRecordBytes = 224;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(slot.record);
  for (uintptr_t line = begin & ~(kLineBytes - 1); line < begin + kTypicalRecordBytes;
       line += kLineBytes)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

CNameIndex::~CNameIndex() {
  if (slots_ != nullptr) platform::ReleaseZeroedPages(slots_, slot_count_ * sizeof(Slot));
}

void CNameIndex::Grow() {
  const size_t count = slot_count_ == 0 ? kFirstSlots : slot_count_ * 2;
  const size_t bytes = count * sizeof(Slot);
  void* table = platform::ReserveZeroedPages(bytes);
  if (table == nullptr) {
    LOG_ERROR("CNameIndex::Grow", "name table could not be mapped, bytes:%zu", bytes);
    table = RetryReservationAsNewWould(bytes);
  }
  platform::AdviseHugePages(table, bytes);
  Slot* const old = slots_;
  const size_t old_count = slot_count_;
  slots_ = static_cast<Slot*>(table);
  slot_count_ = count;
  mask_ = count - 1;
  for (size_t from = 0; from < old_count; ++from) {
    if (old[from].hash == 0) continue;
    size_t at = HomeOf(old[from].hash);
    while (slots_[at].hash != 0) at = (at + 1) & mask_;
    slots_[at] = old[from];
  }
  if (old != nullptr) platform::ReleaseZeroedPages(old, old_count * sizeof(Slot));
}
