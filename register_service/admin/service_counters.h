// What the controller has seen of its peers' frames since it started, for
// the admin interface's metrics. Plain counters, bumped on the loop thread
// on the frame path, where an atomic or a lock would cost more than the
// count is worth.
#pragma once

#include <cstdint>

struct ServiceCounters {
  uint64_t report_frames = 0;  // id 8192
  uint64_t lookup_frames = 0;  // id 8194
  uint64_t other_frames = 0;   // any other id: logged and dropped
  uint64_t reports = 0;        // report bodies read and answered
  uint64_t lookups_found = 0;
  uint64_t lookups_not_found = 0;
  uint64_t lookups_not_ready = 0;
  uint64_t bad_bodies = 0;  // bodies that are not a whole request
  // Reports of a new name not stored: the registry at max_records or
  // records_budget_mb.
  uint64_t records_refused = 0;
  // The same reports by the bound that refused them.
  uint64_t records_refused_at_count = 0;     // max_records
  uint64_t records_refused_over_budget = 0;  // records_budget_mb
};
