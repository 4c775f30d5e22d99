#include "stats_lines.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "duration_text.h"
#include "json/json_text.h"

namespace regctl {

namespace {

struct Counter {
  const char* label;
  const char* name;
  const char* answer;   // the lookups' answer label, or empty
  const char* member;   // its name in the stats document
  bool under_counters;  // the member is in "counters"
};

constexpr Counter kCounters[] = {
    {"records", "register_records", "", "records", false},
    {"ready", "register_ready_records", "", "ready_records", false},
    {"connections open", "register_connections_open", "", "connections_open", false},
    {"reports", "register_reports_total", "", "reports", true},
    {"lookups found", "register_lookups_total", "found", "lookups_found", true},
    {"lookups not found", "register_lookups_total", "not_found", "lookups_not_found", true},
    {"lookups not ready", "register_lookups_total", "not_ready", "lookups_not_ready", true},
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

namespace {

// A member of `object`, null when `object` is not an object: the text
// comes from whatever answered, and the library throws on a member of
// anything else.
const Json::Value& Member(const Json::Value& object, const char* name) {
  static const Json::Value kNone;
  if (!object.isObject()) return kNone;
  return object[name];
}

}  // namespace

// The document's members as the samples of the metrics they stand for, so
// that both are shown by one function.
bool FormatStatsDocument(const std::string& json, std::string* lines) {
  Json::Value stats;
  if (!json_text::Parse(json, &stats)) return false;
  std::vector<MetricSample> samples;
  for (const Counter& counter : kCounters) {
    const Json::Value& figure = counter.under_counters
                                    ? Member(Member(stats, "counters"), counter.member)
                                    : Member(stats, counter.member);
    if (!figure.isIntegral()) continue;
    MetricSample sample;
    sample.name = counter.name;
    if (*counter.answer != '\0') sample.labels.emplace_back("answer", counter.answer);
    sample.value =
        figure.isUInt64() ? std::to_string(figure.asUInt64()) : std::to_string(figure.asInt64());
    samples.push_back(std::move(sample));
  }
  const Json::Value& uptime = Member(stats, "uptime_seconds");
  if (uptime.isNumeric()) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f", uptime.asDouble());
    samples.push_back(MetricSample{kUptime, {}, text});
  }
  return FormatStats(samples, lines);
}

}  // namespace regctl
