#include "name_index.h"

#include <functional>

#include "stored_record.h"

namespace {

constexpr size_t kFirstSlots = 64;

}  // namespace

// std::hash of a text mixes every byte into every bit, so the low bits
// alone pick the home slot well.
uint64_t CNameIndex::HashOf(std::string_view name) {
  const uint64_t hash = std::hash<std::string_view>()(name);
  return hash != 0 ? hash : 1;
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
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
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

// The head, and the line after it where the name and usually the answer
// begin.
void CNameIndex::PrefetchRecord(uint64_t hash) const {
  if (size_ == 0) return;
  const Slot& slot = slots_[HomeOf(hash)];
  if (slot.hash != hash) return;
  const char* record = reinterpret_cast<const char*>(slot.record);
  __builtin_prefetch(record);
  __builtin_prefetch(record + 64);
}

void CNameIndex::Grow() {
  std::vector<Slot> old(slots_.empty() ? kFirstSlots : slots_.size() * 2);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.hash == 0) continue;
    size_t at = HomeOf(slot.hash);
    while (slots_[at].hash != 0) at = (at + 1) & mask_;
    slots_[at] = slot;
  }
}
