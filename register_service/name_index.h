// CNameIndex: every name of the registry's map, hashed, so that a lookup
// costs one hash and usually one cache line of the table instead of a walk
// down the tree.
//
// Open addressing: a power-of-two table of (hash, map iterator) slots,
// probed linearly from the slot the hash points to. A removal moves the
// slots of its run back into the gap, so there are no tombstones and a
// probe ends at the first empty slot. The table doubles before it is more
// than three quarters full; it never shrinks. A slot is 16 bytes, so the
// index costs 21 to 43 bytes per name. Removing a name touches only its own
// run of slots (no list of nodes to relink, no allocation given back),
// which is what lets a sweep remove thousands of expired records quickly.
//
// The names are not copied: the hash and the map's own key stand for them,
// and the map's nodes never move. A node must leave the index before it
// leaves the map. Owned by the controller beside the map; loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server_info.h"

class CNameIndex {
 public:
  using Registry = std::map<std::string, RegisteredServer>;

  // The map entry under `name`; null when the name is not indexed. The
  // pointer is valid until the next Insert or Remove.
  const Registry::iterator* Find(std::string_view name) const;
  // Indexes `entry` under its key, which must not be indexed yet.
  void Insert(Registry::iterator entry);
  // Takes `name` out, storing its entry in `removed`; false when the name
  // is not indexed.
  bool Remove(std::string_view name, Registry::iterator* removed);
  // The same for the map node `entry`, whose key has the hash `hash`
  // (HashOf): found by its address, without comparing names.
  bool Remove(const RegistryEntry* entry, uint64_t hash, Registry::iterator* removed);
  // Starts loading the table's slot for `hash` into the cache, so that a
  // Remove of its name a little later does not wait for memory.
  void Prefetch(uint64_t hash) const;
  size_t size() const { return size_; }

  // What the index files `name` under; never 0.
  static uint64_t HashOf(std::string_view name);

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty; a name's hash is never 0
    Registry::iterator entry{};
  };

  size_t HomeOf(uint64_t hash) const { return static_cast<size_t>(hash) & mask_; }
  // The first slot from the home of `hash` that is empty or holds `hash`
  // and an entry `matches` accepts.
  template <typename Matches>
  size_t Probe(uint64_t hash, Matches matches) const;
  size_t SlotOf(std::string_view name, uint64_t hash) const;
  // Empties the full slot `gap`, storing its entry in `removed`; true.
  bool RemoveAt(size_t gap, Registry::iterator* removed);
  void Grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;  // slots_.size() - 1 once there is a table
  size_t size_ = 0;
};
