/*
 * Numbers each change and keeps the latest ones in a bounded ring, whose consecutive revisions let
 * a position be computed from a revision.
 */
#include "change_history.h"

#include <utility>

namespace {

size_t EntryBytes(const ChangeEntry& entry) { return entry.name.size() + entry.event.size(); }

}  // namespace

// A limit of 0 becomes 1, so Record has an entry to return.
CChangeHistory::CChangeHistory(size_t max_events, size_t max_bytes)
    : max_events_(max_events > 0 ? max_events : 1), max_bytes_(max_bytes) {}

const ChangeEntry& CChangeHistory::Record(RecordChange change, std::string name,
                                          std::string event) {
  ++revision_;
  ring_.push_back(ChangeEntry{revision_, change, std::move(name), std::move(event)});
  bytes_ += EntryBytes(ring_.back());
  while (ring_.size() > max_events_ || (bytes_ > max_bytes_ && ring_.size() > 1)) {
    bytes_ -= EntryBytes(ring_.front());
    ring_.pop_front();
  }
  return ring_.back();
}

// The oldest held change is oldest_revision(): a client that saw the one
// before it misses nothing.
bool CChangeHistory::HoldsEverythingAfter(uint64_t revision) const {
  // At revision 12 with 3 held, the oldest is 10: 9 passes, 8 fails.
  return revision <= revision_ && revision + 1 >= oldest_revision();
}
