/*
 * Writes a MetricsSnapshot as the Prometheus text format: for each family a HELP line, a TYPE
 * line, then its samples. WriteMetricsText hands one MetricsWriter to the section writers in turn;
 * each appends to the same string, which is taken out once at the end. The figures come from the
 * snapshot alone, so a counter shown in two families has the same value in both. The format wants
 * the lines of a family together, so a section finishes one family before it starts the next.
 */
#include "admin_metrics.h"

#include <cstdio>
#include <utility>

namespace {

// Appends the lines of the text format; label values here are ours
// (digits, fixed words, the version), never a peer's, so none needs
// escaping.
class MetricsWriter {
 public:
  // Starts a family; its samples follow.
  void Family(const char* name, const char* type, const char* help) {
    // The name is passed without "register_", which is added here and in the sample methods; a
    // caller that wrote it too would get it twice.
    Line("# HELP register_", name, " ", help);
    Line("# TYPE register_", name, " ", type);
  }
  // A family of one sample under a name used as it is, without the prefix.
  void Unprefixed(const char* name, const char* type, const char* help, const std::string& value) {
    Line("# HELP ", name, " ", help);
    Line("# TYPE ", name, " ", type);
    // The lead is empty because the name is already whole.
    Line("", name, " ", value);
  }
  void Sample(const char* name, const std::string& value) { Line("register_", name, " ", value); }
  // Label "answer" with value "found" and a count of 3 under "lookups_total" gives:
  // register_lookups_total{answer="found"} 3. The label value goes between the quotes unchanged,
  // so it must hold no quote, backslash or newline.
  void LabelledSample(const char* name, const char* label, const std::string& label_value,
                      uint64_t value) {
    Line("register_", name, "{" + std::string(label) + "=\"" + label_value + "\"} ",
         std::to_string(value));
  }
  // A family of one sample without labels.
  void Single(const char* name, const char* type, const char* help, uint64_t value) {
    // The one name serves both the headings and the sample, so they cannot differ. Callers that
    // use Family and Sample apart have to repeat the name exactly.
    Family(name, type, help);
    Sample(name, std::to_string(value));
  }

  // Lines written whole by the caller, newline included.
  void Raw(const std::string& lines) { text_.append(lines); }

  // Moves the text out instead of copying it, so it belongs after the last section; the writer's
  // content is not to be relied on afterwards.
  std::string Take() { return std::move(text_); }

 private:
  void Line(const char* lead, const char* name, const std::string& middle,
            const std::string& last) {
    // The only place where the writer adds a newline itself: one call, one line. The push_back
    // comes last because it returns nothing to chain on.
    text_.append(lead).append(name).append(middle).append(last).push_back('\n');
  }

  std::string text_;
};

std::string SecondsText(double seconds) {
  char text[32];
  // Three decimals, so 1.5 becomes "1.500". Fixed notation keeps a large figure such as a Unix
  // time from being cut to a few significant digits, as "%g" would do.
  std::snprintf(text, sizeof(text), "%.3f", seconds);
  return text;
}

void WriteRegistry(const MetricsSnapshot& s, MetricsWriter* out) {
  out->Single("records", "gauge", "Records in the registry.", s.records);
  out->Single("ready_records", "gauge", "Records whose state is exactly OPEN.", s.ready_records);
  out->Single("records_refused_total", "counter",
              "Reports of a new name not stored: the registry at max_records or "
              "records_budget_mb.",
              s.service.records_refused);
}

void WriteConnections(const MetricsSnapshot& s, MetricsWriter* out) {
  out->Family("connections_open", "gauge", "Peer connections open now.");
  // Converted in the field's own type; Single would first make it a uint64_t, which turns a
  // negative number into a huge one.
  out->Sample("connections_open", std::to_string(s.connections_open));
  out->Single("connections_accepted_total", "counter", "Peer connections accepted and kept.",
              s.engine.accepted);
  out->Single("connections_closed_total", "counter",
              "Accepted peer connections closed, for any reason.", s.engine.closed);
  out->Family("stuck_connections", "gauge",
              "Connections whose decoding stopped at a length field out of range.");
  out->Sample("stuck_connections", std::to_string(s.stuck_connections));
  out->Single("connections_paused_by_output_total", "counter",
              "Times a connection stopped being read because its replies piled up.",
              s.engine.paused_by_output);
  out->Single("received_bytes_total", "counter", "Bytes received from peers.",
              s.engine.bytes_received);
  out->Single("sent_bytes_total", "counter", "Bytes queued for peers.", s.engine.bytes_sent);
}

void WriteFrames(const MetricsSnapshot& s, MetricsWriter* out) {
  out->Family("frames_received_total", "counter", "Whole frames received, by message id.");
  out->LabelledSample("frames_received_total", "msg_id", "8192", s.service.report_frames);
  out->LabelledSample("frames_received_total", "msg_id", "8194", s.service.lookup_frames);
  // The same counter also feeds unknown_msg_ids_total below and the "other" type of
  // messages_received_total, so adding these families together would count a frame more than once.
  out->LabelledSample("frames_received_total", "msg_id", "other", s.service.other_frames);
  out->Single("reports_total", "counter", "State reports read and answered.", s.service.reports);
  out->Family("lookups_total", "counter", "Lookups answered, by answer.");
  out->LabelledSample("lookups_total", "answer", "found", s.service.lookups_found);
  out->LabelledSample("lookups_total", "answer", "not_found", s.service.lookups_not_found);
  out->LabelledSample("lookups_total", "answer", "not_ready", s.service.lookups_not_ready);
  out->Single("unknown_msg_ids_total", "counter", "Frames of an unknown message id, dropped.",
              s.service.other_frames);
  out->Single("bad_bodies_total", "counter", "Request bodies that are not a whole request.",
              s.service.bad_bodies);
  out->Single("refused_lengths_total", "counter",
              "Length fields out of range, each stopping its connection's decoding.",
              s.refused_lengths);
}

void WriteProcess(const MetricsSnapshot& s, MetricsWriter* out) {
  out->Single("log_lines_dropped_total", "counter", "Log lines dropped by a full log queue.",
              s.log_lines_dropped);
  out->Family("admin_requests_total", "counter", "Admin requests answered, by status code.");
  // One sample for each status code in the snapshot. With no replies yet the family has its two
  // heading lines and no sample.
  for (const auto& [code, count] : s.admin_replies)
    out->LabelledSample("admin_requests_total", "code", std::to_string(code), count);
  out->Family("uptime_seconds", "gauge", "Seconds since the service started.");
  out->Sample("uptime_seconds", SecondsText(s.uptime_seconds));
  out->Family("build_info", "gauge", "The build of the service; always 1.");
  // The information is in the label; the value 1 is there because a sample needs one, and it lets
  // a query multiply by this series to attach the version.
  out->LabelledSample("build_info", "version", s.version, 1);
}

void WriteRemovals(const MetricsSnapshot& s, MetricsWriter* out) {
  out->Single("records_expired_total", "counter",
              "Records removed because no report renewed them in time.", s.records_expired);
  out->Single("records_deleted_total", "counter", "Records removed by an operator.",
              s.records_deleted);
}

// Besides register_records_refused_total, each refusal of a record or a
// connection under the key whose bound refused it, so that one rule can
// watch every bound.
void WriteRefusals(const MetricsSnapshot& s, MetricsWriter* out) {
  // Draws on two sources: the record bounds are counted by the service, the connection bounds by
  // the engine. The reason labels are what alert rules match on, so a changed spelling silently
  // stops such a rule from matching.
  out->Family("refusals_total", "counter",
              "Records and connections refused, by the configuration key whose bound "
              "refused them.");
  out->LabelledSample("refusals_total", "reason", "max_records",
                      s.service.records_refused_at_count);
  out->LabelledSample("refusals_total", "reason", "records_budget_mb",
                      s.service.records_refused_over_budget);
  out->LabelledSample("refusals_total", "reason", "max_connections", s.engine.refused_over_cap);
  out->LabelledSample("refusals_total", "reason", "max_connections_per_address",
                      s.engine.refused_per_address);
}

void WriteWatch(const MetricsSnapshot& s, MetricsWriter* out) {
  // Gauges, not counters: each is an amount at the moment of the snapshot and may fall, so a rate
  // over it means nothing.
  out->Single("watchers", "gauge", "Change streams (/v1/watch) open now.", s.watchers);
  out->Single("change_history_changes", "gauge", "Changes kept for change streams that come back.",
              s.history_changes);
  out->Single("change_history_bytes", "gauge", "Bytes the kept changes take.", s.history_bytes);
}

// The figures of register_frames_received_total again, by name: a message
// id means nothing on a dashboard.
void WriteMessageTypes(const MetricsSnapshot& s, MetricsWriter* out) {
  out->Family("messages_received_total", "counter", "Whole frames received, by message type.");
  out->LabelledSample("messages_received_total", "type", "report", s.service.report_frames);
  out->LabelledSample("messages_received_total", "type", "lookup", s.service.lookup_frames);
  out->LabelledSample("messages_received_total", "type", "other", s.service.other_frames);
}

// A bound's text as Prometheus writes one: 1e-05, 0.00025, 1.
std::string BoundText(int64_t nanoseconds) {
  char text[32];
  // 250000 nanoseconds divided by 1e9 prints as 0.00025. "%g" keeps six significant digits and
  // drops trailing zeros, so bounds that differ only beyond the sixth digit would get the same
  // label.
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(nanoseconds) / 1e9);
  return text;
}

void WriteHeldTime(const HeldTimeHistogram& held, MetricsWriter* out) {
  // Holds the prefix already, as Raw adds none. The two heading lines spell the name out again and
  // must change along with it.
  constexpr const char* kName = "register_loop_held_seconds";
  out->Raw(
      "# HELP register_loop_held_seconds Time one read callback held the event loop: a "
      "chunk of a peer's stream handled and its replies queued.\n");
  out->Raw("# TYPE register_loop_held_seconds histogram\n");
  uint64_t below = 0;
  // Runs to kBounds inclusive: counts has one entry more than there are bounds, the last for times
  // above the highest bound, labelled "+Inf". The bounds array must not be read at that index.
  for (int bucket = 0; bucket <= HeldTimeHistogram::kBounds; ++bucket) {
    // The histogram keeps a count per bucket, while the format wants each line to include the
    // buckets before it. Counts of 3, 2 and 0 are therefore written as 3, 5 and 5.
    below += held.counts[bucket];
    const std::string bound = bucket < HeldTimeHistogram::kBounds
                                  ? BoundText(HeldTimeHistogram::kBoundNanoseconds[bucket])
                                  : std::string("+Inf");
    out->Raw(std::string(kName) + "_bucket{le=\"" + bound + "\"} " + std::to_string(below) + "\n");
  }
  char sum[48];
  // Nine decimals keep single nanoseconds: 1500 of them give 0.000001500.
  std::snprintf(sum, sizeof(sum), "%.9f", static_cast<double>(held.sum_nanoseconds) / 1e9);
  out->Raw(std::string(kName) + "_sum " + sum + "\n");
  // After the loop the running total covers every bucket, so the count equals the "+Inf" line, as
  // the format requires.
  out->Raw(std::string(kName) + "_count " + std::to_string(below) + "\n");
}

// Only what the system gave: a figure it could not read is left out, not
// shown as 0.
void WriteProcessUsage(const platform::ProcessUsage& p, MetricsWriter* out) {
  // A negative figure means it could not be read; 0 is a real value and is written. The same test
  // guards each figure below on its own, so one missing leaves the others in place. These names go
  // without the prefix because they are the standard ones that Prometheus client libraries use for
  // a process.
  if (p.start_time_seconds >= 0)
    out->Unprefixed("process_start_time_seconds", "gauge",
                    "Start time of the process since the Unix epoch in seconds.",
                    SecondsText(p.start_time_seconds));
  if (p.cpu_seconds >= 0)
    out->Unprefixed("process_cpu_seconds_total", "counter",
                    "Total user and system CPU time spent in seconds.", SecondsText(p.cpu_seconds));
  if (p.resident_bytes >= 0)
    out->Unprefixed("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                    std::to_string(p.resident_bytes));
  if (p.open_fds >= 0)
    out->Unprefixed("process_open_fds", "gauge", "Number of open file descriptors.",
                    std::to_string(p.open_fds));
  if (p.max_fds >= 0)
    out->Unprefixed("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                    std::to_string(p.max_fds));
}

}  // namespace

std::string WriteMetricsText(const MetricsSnapshot& snapshot) {
  MetricsWriter out;
  WriteRegistry(snapshot, &out);
  WriteConnections(snapshot, &out);
  WriteFrames(snapshot, &out);
  WriteProcess(snapshot, &out);
  WriteRemovals(snapshot, &out);
  WriteRefusals(snapshot, &out);
  WriteWatch(snapshot, &out);
  WriteMessageTypes(snapshot, &out);
  WriteHeldTime(snapshot.engine.read_held, &out);
  WriteProcessUsage(snapshot.process, &out);
  // The extra families go in unchanged. The text before them ends in a newline, so they start on a
  // line of their own, but they must bring their own headings and final newline and must not
  // repeat a family written above.
  return out.Take() + snapshot.extra_families;
}
