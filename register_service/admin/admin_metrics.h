// The admin interface's /metrics document: Prometheus's text format 0.0.4,
// every name prefixed "register_", each family with # HELP and # TYPE.
//
// A pure function of a snapshot the admin interface fills, with the
// figures the controller keeps (admin_interface.h); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "network/network.h"
#include "service_counters.h"

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4";

struct MetricsSnapshot {
  std::string version;  // of the build
  uint64_t records = 0;
  uint64_t ready_records = 0;
  int64_t connections_open = 0;
  EngineCounters engine;
  ServiceCounters service;
  uint64_t refused_lengths = 0;   // length fields out of range
  int64_t stuck_connections = 0;  // connections whose decoding stopped on one
  uint64_t log_lines_dropped = 0;
  std::map<int, uint64_t> admin_replies;  // by status code
  double uptime_seconds = 0;
  // The registry's `expire` period; 0 when records never age. Only
  // /v1/stats shows it: a setting, not a figure to chart.
  int64_t expire_seconds = 0;
};

std::string WriteMetricsText(const MetricsSnapshot& snapshot);
