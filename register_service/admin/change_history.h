// CChangeHistory: the registry's revision and the changes it went through
// last, kept so that a watcher that comes back can be sent what it missed.
//
// The revision grows by one with every change to the registry, whatever
// the name (0 before the first). Each change is kept as the bytes a watcher
// is sent for it (its whole event) beside the name it concerns, oldest
// first, in a ring bounded in count and in bytes: past either bound the
// oldest changes go. A client that missed more than the ring holds starts
// again from a snapshot.
//
// Owned by the registry's watch (registry_watch.h); loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "record_change.h"

// The changes a client may catch up on.
constexpr size_t kChangeHistoryEvents = 10000;
// Names and events of any length can come from peers: the bytes held
// stay under this, however long the records, with at least the latest
// change kept. Held bytes are what the heap gives the ring, not only the
// texts: each entry's own struct in the ring's blocks and each text's
// block with the allocator's header and rounding (HeldBytesOf).
constexpr size_t kChangeHistoryBytes = 64u << 20;

struct ChangeEntry {
  uint64_t revision;
  RecordChange change;
  std::string name;
  std::string event;  // as sent to a watcher
};

class CChangeHistory {
 public:
  explicit CChangeHistory(size_t max_events = kChangeHistoryEvents,
                          size_t max_bytes = kChangeHistoryBytes);

  // The revision the registry stands at: that of the latest change.
  uint64_t revision() const { return revision_; }
  // Keeps the change as revision() + 1, which it becomes; `event` must be
  // the bytes of that revision's event. Drops the oldest changes past the
  // bounds. The entry lives until the next Record.
  const ChangeEntry& Record(RecordChange change, std::string name, std::string event);
  // True when every change after `revision` is still held (none is, for
  // the current revision, trivially): it is not above the current
  // revision and not older than the change before the oldest held.
  bool HoldsEverythingAfter(uint64_t revision) const;
  // Calls `visit(const ChangeEntry&)` for each held change after
  // `revision`, oldest first; only when HoldsEverythingAfter(revision).
  template <typename Visit>
  void ForEachAfter(uint64_t revision, Visit visit) const {
    if (!HoldsEverythingAfter(revision)) return;
    for (size_t at = static_cast<size_t>(revision - oldest_revision() + 1); at < ring_.size(); ++at)
      visit(ring_[at]);
  }

  // As ForEachAfter, until `visit(const ChangeEntry&)` returns false.
  template <typename Visit>
  void VisitAfter(uint64_t revision, Visit visit) const {
    if (!HoldsEverythingAfter(revision)) return;
    for (size_t at = static_cast<size_t>(revision - oldest_revision() + 1); at < ring_.size(); ++at)
      if (!visit(ring_[at])) return;
  }

  size_t size() const { return ring_.size(); }
  // The heap the held changes take, as HeldBytesOf counts it.
  size_t bytes() const { return bytes_; }

  // What `entry` takes from the heap once kept: its place in the ring and
  // the blocks of its texts.
  static size_t HeldBytesOf(const ChangeEntry& entry);

 private:
  // The revision of the oldest held change; revision_ + 1 when none is.
  uint64_t oldest_revision() const { return revision_ + 1 - ring_.size(); }

  size_t max_events_;
  size_t max_bytes_;
  uint64_t revision_ = 0;
  std::deque<ChangeEntry> ring_;
  size_t bytes_ = 0;  // HeldBytesOf every entry of the ring
};
