// A snapshot whose every figure differs from the others, so that a figure
// written under another's name shows: the tests of the metrics text and of
// the stats document read the same one.
#pragma once

#include "admin_metrics.h"

inline MetricsSnapshot DistinctFigures() {
  MetricsSnapshot s;
  s.version = "1.2.3";
  s.records = 11;
  s.ready_records = 7;
  s.connections_open = 3;
  s.engine.accepted = 40;
  s.engine.closed = 37;
  s.engine.bytes_received = 5000;
  s.engine.bytes_sent = 6000;
  s.engine.paused_by_output = 2;
  s.service.report_frames = 21;
  s.service.lookup_frames = 22;
  s.service.other_frames = 4;
  s.service.reports = 20;
  s.service.lookups_found = 15;
  s.service.lookups_not_found = 5;
  s.service.lookups_not_ready = 1;
  s.service.bad_bodies = 2;
  s.service.records_refused = 8;
  s.refused_lengths = 6;
  s.stuck_connections = 1;
  s.log_lines_dropped = 9;
  s.admin_replies = {{200, 12}, {401, 3}, {404, 1}};
  s.uptime_seconds = 12.5;
  s.expire_seconds = 30;
  s.service.records_refused_at_count = 5;
  s.service.records_refused_over_budget = 3;
  s.engine.refused_over_cap = 13;
  s.engine.refused_per_address = 14;
  s.records_expired = 16;
  s.records_deleted = 17;
  s.watchers = 2;
  s.history_changes = 18;
  s.history_bytes = 1900;
  s.engine.read_held.Observe(3000);        // 10 us
  s.engine.read_held.Observe(10000);       // 10 us: the bound itself
  s.engine.read_held.Observe(10001);       // 25 us
  s.engine.read_held.Observe(2000000);     // 10 ms
  s.engine.read_held.Observe(1500000000);  // past 1 s
  s.process.start_time_seconds = 1700000000.25;
  s.process.cpu_seconds = 3.5;
  s.process.resident_bytes = 4096000;
  s.process.open_fds = 23;
  s.process.max_fds = 1024;
  return s;
}
