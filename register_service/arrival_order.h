// CArrivalOrder: the registry's records from the one renewed longest ago to
// the one renewed last, linked through the records themselves
// (RegisteredServer::arrival), so that renewing a record, taking one out
// and finding the oldest each cost a few pointer writes and allocate
// nothing. Since every record lives for the same time after its last
// report, the oldest is always the first to expire, and a sweep stops at
// the first record that has not.
//
// Owned by the controller beside the registry; the list keeps pointers to
// the registry's map nodes, which never move, so a node must be taken out
// here before it is destroyed. Loop thread only.
#pragma once

#include "server_info.h"

class CArrivalOrder {
 public:
  // Puts `entry` at the newest end, taking it from its place first when it
  // is in the order.
  void MoveToNewest(RegistryEntry* entry);
  // Takes `entry` out of the order; nothing when it is not in it.
  void Remove(RegistryEntry* entry);
  // The record renewed longest ago; null when the order is empty.
  RegistryEntry* oldest() const { return oldest_; }

 private:
  bool Contains(const RegistryEntry* entry) const;

  RegistryEntry* oldest_ = nullptr;
  RegistryEntry* newest_ = nullptr;
};
