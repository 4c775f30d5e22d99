#include "name_index.h"

#include <functional>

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
  while (slots_[at].hash != 0 && (slots_[at].hash != hash || !matches(slots_[at].entry)))
    at = (at + 1) & mask_;
  return at;
}

size_t CNameIndex::SlotOf(std::string_view name, uint64_t hash) const {
  return Probe(hash, [name](Registry::iterator entry) { return entry->first == name; });
}

const CNameIndex::Registry::iterator* CNameIndex::Find(std::string_view name) const {
  if (size_ == 0) return nullptr;
  const Slot& slot = slots_[SlotOf(name, HashOf(name))];
  return slot.hash != 0 ? &slot.entry : nullptr;
}

void CNameIndex::Insert(Registry::iterator entry) {
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  const uint64_t hash = HashOf(entry->first);
  size_t at = HomeOf(hash);
  while (slots_[at].hash != 0) at = (at + 1) & mask_;
  slots_[at] = Slot{hash, entry};
  ++size_;
}

bool CNameIndex::Remove(std::string_view name, Registry::iterator* removed) {
  if (size_ == 0) return false;
  const size_t at = SlotOf(name, HashOf(name));
  return slots_[at].hash != 0 && RemoveAt(at, removed);
}

bool CNameIndex::Remove(const RegistryEntry* entry, uint64_t hash, Registry::iterator* removed) {
  if (size_ == 0) return false;
  const size_t at = Probe(hash, [entry](Registry::iterator held) { return &*held == entry; });
  return slots_[at].hash != 0 && RemoveAt(at, removed);
}

// Backward shift: every later slot of the run whose home does not lie
// between the gap and itself (cyclically) can move into the gap, which
// then moves on to where it was; the run ends at an empty slot.
bool CNameIndex::RemoveAt(size_t gap, Registry::iterator* removed) {
  *removed = slots_[gap].entry;
  for (size_t at = (gap + 1) & mask_; slots_[at].hash != 0; at = (at + 1) & mask_) {
    const size_t home = HomeOf(slots_[at].hash);
    if (((at - home) & mask_) >= ((at - gap) & mask_)) {
      slots_[gap] = slots_[at];
      gap = at;
    }
  }
  slots_[gap] = Slot{};
  --size_;
  return true;
}

void CNameIndex::Prefetch(uint64_t hash) const {
  if (size_ != 0) __builtin_prefetch(&slots_[HomeOf(hash)], 1);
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
