#include "change_history.h"

#include <algorithm>
#include <utility>

namespace {

// The allocator's view of a block (glibc's, and near enough others'): an
// 8-byte header, the whole rounded up to 16 bytes, 32 at the least.
constexpr size_t kBlockHeaderBytes = 8;
constexpr size_t kBlockStepBytes = 16;
constexpr size_t kSmallestBlockBytes = 32;
// A ring's block holds a few entries; its header and the map's pointer
// to it, shared among them, are about this much per entry.
constexpr size_t kRingShareBytes = 16;

size_t BlockBytes(size_t asked) {
  const size_t rounded = (asked + kBlockHeaderBytes + kBlockStepBytes - 1) / kBlockStepBytes;
  return std::max(kSmallestBlockBytes, rounded * kBlockStepBytes);
}

// A text kept in the string's own buffer takes nothing more.
size_t TextBytes(const std::string& text) {
  const char* self = reinterpret_cast<const char*>(&text);
  if (text.data() >= self && text.data() < self + sizeof(std::string)) return 0;
  return BlockBytes(text.capacity() + 1);
}

}  // namespace

size_t CChangeHistory::HeldBytesOf(const ChangeEntry& entry) {
  return sizeof(ChangeEntry) + kRingShareBytes + TextBytes(entry.name) + TextBytes(entry.event);
}

CChangeHistory::CChangeHistory(size_t max_events, size_t max_bytes)
    : max_events_(max_events > 0 ? max_events : 1), max_bytes_(max_bytes) {}

const ChangeEntry& CChangeHistory::Record(RecordChange change, std::string name,
                                          std::string event) {
  ++revision_;
  // An event built by appending has up to twice its size in capacity:
  // kept for a long time, it gives the rest back first.
  name.shrink_to_fit();
  event.shrink_to_fit();
  ring_.push_back(ChangeEntry{revision_, change, std::move(name), std::move(event)});
  bytes_ += HeldBytesOf(ring_.back());
  while (ring_.size() > max_events_ || (bytes_ > max_bytes_ && ring_.size() > 1)) {
    bytes_ -= HeldBytesOf(ring_.front());
    ring_.pop_front();
  }
  return ring_.back();
}

// The oldest held change is oldest_revision(): a client that saw the one
// before it misses nothing.
bool CChangeHistory::HoldsEverythingAfter(uint64_t revision) const {
  return revision <= revision_ && revision + 1 >= oldest_revision();
}
