#include "arrival_order.h"

namespace {

ArrivalLinks& LinksOf(RegistryEntry* entry) { return entry->second.arrival; }

}  // namespace

// Only the oldest record has no older neighbour, so a record without
// either neighbour is in the order exactly when it is the only one.
bool CArrivalOrder::Contains(const RegistryEntry* entry) const {
  const ArrivalLinks& links = entry->second.arrival;
  return links.older != nullptr || links.newer != nullptr || oldest_ == entry;
}

void CArrivalOrder::MoveToNewest(RegistryEntry* entry) {
  if (newest_ == entry) return;
  Remove(entry);
  ArrivalLinks& links = LinksOf(entry);
  links.older = newest_;
  links.newer = nullptr;
  if (newest_ != nullptr)
    LinksOf(newest_).newer = entry;
  else
    oldest_ = entry;
  newest_ = entry;
}

void CArrivalOrder::Remove(RegistryEntry* entry) {
  if (!Contains(entry)) return;
  ArrivalLinks& links = LinksOf(entry);
  if (links.older != nullptr)
    LinksOf(links.older).newer = links.newer;
  else
    oldest_ = links.newer;
  if (links.newer != nullptr)
    LinksOf(links.newer).older = links.older;
  else
    newest_ = links.older;
  links = ArrivalLinks{};
}
