/*
 * Builds the text of the stats command from parsed metric samples. FormatStats walks the fixed
 * table kCounters, looks each entry up among the samples, and adds the uptime last through
 * UptimeText. Counter values are copied as text, and only the uptime is converted to a number.
 */
#include "stats_lines.h"

#include <cmath>
#include <cstdlib>

#include "duration_text.h"

namespace regctl {

namespace {

struct Counter {
  const char* label;
  const char* name;
  const char* answer;  // the lookups' answer label, or empty
};

constexpr Counter kCounters[] = {
    {"records", "register_records", ""},
    {"ready", "register_ready_records", ""},
    {"connections open", "register_connections_open", ""},
    {"reports", "register_reports_total", ""},
    {"lookups found", "register_lookups_total", "found"},
    {"lookups not found", "register_lookups_total", "not_found"},
    {"lookups not ready", "register_lookups_total", "not_ready"},
};
constexpr const char* kUptime = "register_uptime_seconds";

// Whole seconds and the same at a glance; a value that is not a number of
// seconds is shown as written.
std::string UptimeText(const std::string& value) {
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  // Rejects text with no number, trailing characters, and the inf and nan that strtod accepts. The
  // upper bound keeps whole * 1000 at or below 1e18, which fits int64_t. A value of 11525.7 is cut
  // to 11525.
  if (end == value.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 1e15)
    return value;
  const auto whole = static_cast<int64_t>(seconds);
  return std::to_string(whole) + "s (" + CoarseDuration(whole * 1000) + ")";
}

}  // namespace

bool FormatStats(const std::vector<MetricSample>& samples, std::string* lines) {
  std::string text;
  bool any = false;
  for (const Counter& counter : kCounters) {
    const std::string* value =
        FindMetric(samples, counter.name, *counter.answer != '\0' ? "answer" : "", counter.answer);
    any = any || value != nullptr;
    text += std::string(counter.label) + ": " + (value != nullptr ? *value : "-") + "\n";
  }
  const std::string* uptime = FindMetric(samples, kUptime);
  any = any || uptime != nullptr;
  text += "uptime: " + (uptime != nullptr ? UptimeText(*uptime) : "-") + "\n";
  // One metric found is enough to succeed; with none, *lines keeps its old content.
  if (!any) return false;
  *lines = std::move(text);
  return true;
}

}  // namespace regctl
