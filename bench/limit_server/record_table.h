// RecordTable: the limit server's registry. Each name keeps its last report
// and, once a lookup has asked for it, the whole frame that answers that
// lookup, so that later lookups copy the frame as it is; a report under the
// name empties it again. The answers are the service's, byte for byte:
// found (state OPEN), not ready (any other state), not found.
//
// A flat table: an open-addressing array of slots (a hash and a record's
// index, probed linearly, grown to stay at most half full) over one vector of
// records. Names are never removed: the protocol has no way to remove one.
// Single-threaded, like the loop that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plain_report.h"

namespace limit_server {

class RecordTable {
 public:
  RecordTable();

  // Stores the report under fields.name, replacing what was there.
  void Put(const ReportFields& fields);

  // The whole GetStateResponse frame answering a lookup of `name`; valid
  // until the next Put.
  const std::string& Answer(std::string_view name);

  // The whole SetStateResponse frame answering every report (res = 1).
  const std::string& ReportAccepted() const { return report_accepted_; }

  size_t size() const { return records_.size(); }

 private:
  struct Record {
    ReportFields fields;
    std::string answer;  // empty until a lookup builds it
  };
  struct Slot {
    uint32_t hash = 0;
    uint32_t record_plus_one = 0;  // 0: the slot is free
  };

  // The slot holding `name`, or the free slot where it would go.
  Slot& Find(std::string_view name, uint32_t hash);
  void Grow();

  std::vector<Slot> slots_;  // a power of two in size
  std::vector<Record> records_;
  const std::string report_accepted_;
  const std::string not_found_;
  const std::string not_ready_;
};

}  // namespace limit_server
