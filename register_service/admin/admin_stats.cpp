/*
 * Builds the stats JSON from a MetricsSnapshot as a jsoncpp tree, then hands it to json_text for
 * writing. WriteStatsDocument sets the top-level figures and nests the object that Counters fills
 * from a table of names and values. Both only read the snapshot, and a snapshot field appears in
 * the document only where one of them names it.
 */
#include "admin_stats.h"

#include <json/json.h>

#include <cmath>

#include "json/json_text.h"

namespace {

Json::Value Counters(const MetricsSnapshot& s) {
  Json::Value counters(Json::objectValue);
  // Each row becomes one member under its name, so the names must differ: a repeated one would
  // overwrite the earlier value.
  const struct {
    const char* name;
    uint64_t value;
  } figures[] = {
      {"reports", s.service.reports},
      {"report_frames", s.service.report_frames},
      {"lookup_frames", s.service.lookup_frames},
      {"other_frames", s.service.other_frames},
      {"lookups_found", s.service.lookups_found},
      {"lookups_not_found", s.service.lookups_not_found},
      {"lookups_not_ready", s.service.lookups_not_ready},
      {"bad_bodies", s.service.bad_bodies},
      {"records_refused", s.service.records_refused},
      {"accepted", s.engine.accepted},
      {"closed", s.engine.closed},
      {"refused_over_cap", s.engine.refused_over_cap},
      {"refused_per_address", s.engine.refused_per_address},
      {"bytes_received", s.engine.bytes_received},
      {"bytes_sent", s.engine.bytes_sent},
      {"refused_lengths", s.refused_lengths},
      {"log_lines_dropped", s.log_lines_dropped},
      {"records_expired", s.records_expired},
      {"records_deleted", s.records_deleted},
  };
  for (const auto& figure : figures) counters[figure.name] = Json::UInt64(figure.value);
  return counters;
}

}  // namespace

// Uptime is rounded by way of whole milliseconds: 12.34567 becomes 12345.67, then 12346, then
// 12.346.
std::string WriteStatsDocument(const MetricsSnapshot& snapshot) {
  Json::Value stats(Json::objectValue);
  stats["version"] = snapshot.version;
  // To the millisecond, as /metrics writes it: more digits would be noise.
  stats["uptime_seconds"] = std::round(snapshot.uptime_seconds * 1000.0) / 1000.0;
  stats["records"] = Json::UInt64(snapshot.records);
  stats["ready_records"] = Json::UInt64(snapshot.ready_records);
  stats["connections_open"] = Json::Int64(snapshot.connections_open);
  stats["expire_seconds"] = Json::Int64(snapshot.expire_seconds);
  stats["watchers"] = Json::UInt64(snapshot.watchers);
  stats["counters"] = Counters(snapshot);
  return json_text::WriteCompact(stats);
}
