// CRegister's look ahead over the frames of one read: with a registry far
// larger than the caches, every lookup waits for memory twice, for its
// index slot and then for its record, and the lookups of one read wait one
// after another. The names in the read are known before the first frame is
// handled, so their slots are requested together, then their records,
// and the waits overlap. Nothing here changes what a frame does: a guess
// from bytes that are not what they seem (a read that continues a partial
// frame, a body that is no lookup) only loads memory nobody reads.
#include <cstdint>
#include <string_view>

#include "register.h"
#include "s2s_frame.h"

namespace {

// Below this the registry lives in the caches and the look ahead would
// only cost its hashing.
constexpr size_t kLookAheadFromRecords = 1 << 16;

}  // namespace

// Lookups looked ahead at per read (kLookAheadFrames): as many as the
// memory keeps in flight.
void CRegister::PrefetchLookups(const char* data, uint64_t count) {
  looked_ahead_count_ = 0;
  looked_ahead_next_ = 0;
  if (registry_.records().size() < kLookAheadFromRecords) return;
  int found = 0;
  uint64_t at = 0;
  while (found < kLookAheadFrames && count - at >= s2s::kFrameHeaderBytes) {
    const s2s::FrameHeader header = s2s::DecodeFrameHeader(data + at);
    if (header.length < s2s::kFrameHeaderBytes || header.length > count - at) break;
    std::string_view name;
    // The name that leads the body, whatever follows it: where the schema
    // reads another (a second name, which it takes instead), the lookup
    // only hashes its own name, as LookupHashOf compares them.
    if (header.msg_id == s2s::kGetStateRequest &&
        s2s::DecodeLeadingString(std::string_view(data + at + s2s::kFrameHeaderBytes,
                                                  header.length - s2s::kFrameHeaderBytes),
                                 &name)) {
      looked_ahead_[found] = LookedAhead{name, CRecordStore::HashOf(name)};
      registry_.records().Prefetch(looked_ahead_[found++].hash);
    }
    at += header.length;
  }
  for (int i = 0; i < found; ++i) registry_.records().PrefetchRecord(looked_ahead_[i].hash);
  looked_ahead_count_ = found;
}

// The lookups of a read come in the order the look ahead saw them; a frame
// it guessed wrong (one that continued a partial frame, say) only makes
// the next lookup compare and hash its name itself.
uint64_t CRegister::LookupHashOf(std::string_view name) {
  if (looked_ahead_next_ < looked_ahead_count_ && looked_ahead_[looked_ahead_next_].name == name)
    return looked_ahead_[looked_ahead_next_++].hash;
  return CRecordStore::HashOf(name);
}
