// The register_store_* families of /metrics, in the text format of the
// admin interface's document (admin_metrics.h), which appends them.
#include <cstdio>
#include <string>

#include "cluster_store.h"

namespace {

// Writes the two header lines of a family; its samples must follow directly. push_back returns
// nothing, so it has to come last in each chain.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  out->append("# HELP register_store_").append(name).append(" ").append(help).push_back('\n');
  out->append("# TYPE register_store_").append(name).append(" ").append(type).push_back('\n');
}

// A family with a single sample that has no labels.
void Single(std::string* out, const char* name, const char* type, const char* help,
            const std::string& value) {
  Family(out, name, type, help);
  out->append("register_store_").append(name).append(" ").append(value).push_back('\n');
}

// Six significant digits: 0.0025 stays 0.0025, while 1234567 becomes 1.23457e+06. The longest such
// text is far shorter than the buffer.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", value);
  return text;
}

// Whole counts keep all their digits, which Number would round from the seventh on.
std::string Count(uint64_t value) { return std::to_string(value); }

}  // namespace

std::string CClusterStore::MetricsText() const {
  const StoreCounters& c = counters_;
  std::string out;
  Single(&out, "connected", "gauge", "1 while the store is connected and loaded, else 0.",
         connected() ? "1" : "0");
  Single(&out, "queued_changes", "gauge", "Changes waiting to be written to the store.",
         Count(queued()));
  Single(&out, "writes_total", "counter", "Changes written to the store.", Count(c.writes));
  Single(&out, "batches_total", "counter", "Batches of changes the store answered.",
         Count(c.batches));
  Single(&out, "errors_total", "counter", "Error replies of the store.", Count(c.errors));
  Single(&out, "dropped_changes_total", "counter",
         "Changes dropped, oldest first, from a queue at store_queue_max.", Count(c.dropped));
  // One header for three samples that differ only in the label `what`; going through Single would
  // repeat the HELP and TYPE lines for each.
  Family(&out, "skipped_total", "counter",
         "Content of the store not applied: not of this encoding or over the bounds.");
  out += "register_store_skipped_total{what=\"record\"} " + Count(c.skipped_keys) + "\n";
  out += "register_store_skipped_total{what=\"message\"} " + Count(c.skipped_messages) + "\n";
  out += "register_store_skipped_total{what=\"refused\"} " + Count(c.refused) + "\n";
  Single(&out, "applied_total", "counter", "Changes applied from the store.", Count(c.applied));
  Single(&out, "outages_total", "counter", "Times the store became unreachable.", Count(c.outages));
  Single(&out, "loads_total", "counter", "Loads of every record from the store.", Count(c.loads));
  Single(&out, "last_load_records", "gauge", "Records the last load applied.",
         Count(c.last_load_records));
  Single(&out, "last_load_seconds", "gauge", "How long the last load took.",
         Number(c.last_load_seconds));
  Family(&out, "echo_delay_seconds", "histogram",
         "From a change written by this instance to its message on the store's channel.");
  // The format wants cumulative buckets, each counting the delays at or below its bound. The loop
  // adds nothing up, so delay_buckets must already hold cumulative counts.
  for (int i = 0; i < StoreCounters::kDelayBuckets; ++i)
    out += "register_store_echo_delay_seconds_bucket{le=\"" + Number(kDelayBoundsSeconds[i]) +
           "\"} " + Count(c.delay_buckets[i]) + "\n";
  // The +Inf bucket must equal the family's count, hence delay_count in both places. Delays above
  // the last bound show only as the difference between this bucket and the one before it.
  out += "register_store_echo_delay_seconds_bucket{le=\"+Inf\"} " + Count(c.delay_count) + "\n";
  out += "register_store_echo_delay_seconds_sum " + Number(c.delay_sum_seconds) + "\n";
  out += "register_store_echo_delay_seconds_count " + Count(c.delay_count) + "\n";
  return out;
}
