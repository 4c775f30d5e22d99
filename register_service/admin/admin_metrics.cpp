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
    Line("# HELP register_", name, " ", help);
    Line("# TYPE register_", name, " ", type);
  }
  void Sample(const char* name, const std::string& value) { Line("register_", name, " ", value); }
  void LabelledSample(const char* name, const char* label, const std::string& label_value,
                      uint64_t value) {
    Line("register_", name, "{" + std::string(label) + "=\"" + label_value + "\"} ",
         std::to_string(value));
  }
  // A family of one sample without labels.
  void Single(const char* name, const char* type, const char* help, uint64_t value) {
    Family(name, type, help);
    Sample(name, std::to_string(value));
  }

  std::string Take() { return std::move(text_); }

 private:
  void Line(const char* lead, const char* name, const std::string& middle,
            const std::string& last) {
    text_.append(lead).append(name).append(middle).append(last).push_back('\n');
  }

  std::string text_;
};

std::string SecondsText(double seconds) {
  char text[32];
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
  for (const auto& [code, count] : s.admin_replies)
    out->LabelledSample("admin_requests_total", "code", std::to_string(code), count);
  out->Family("uptime_seconds", "gauge", "Seconds since the service started.");
  out->Sample("uptime_seconds", SecondsText(s.uptime_seconds));
  out->Family("build_info", "gauge", "The build of the service; always 1.");
  out->LabelledSample("build_info", "version", s.version, 1);
}

}  // namespace

std::string WriteMetricsText(const MetricsSnapshot& snapshot) {
  MetricsWriter out;
  WriteRegistry(snapshot, &out);
  WriteConnections(snapshot, &out);
  WriteFrames(snapshot, &out);
  WriteProcess(snapshot, &out);
  return out.Take() + snapshot.extra_families;
}
