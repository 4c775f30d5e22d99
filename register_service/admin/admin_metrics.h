// The admin interface's /metrics document: Prometheus's text format 0.0.4,
// every name prefixed "register_" but the process_* families, which carry
// the names every exporter gives them so that the usual dashboards and
// rules find them; each family with # HELP and # TYPE.
//
// A pure function of a snapshot the admin interface fills, with the
// figures the controller keeps (admin_interface.h); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "network/network.h"
#include "platform/process_usage.h"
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
  uint64_t records_expired = 0;  // since the start, by sweeps and reads
  uint64_t records_deleted = 0;  // by operators
  uint64_t watchers = 0;         // change streams open
  uint64_t history_changes = 0;  // kept for watchers that come back
  uint64_t history_bytes = 0;
  // The process as the system sees it; a figure of -1 is left out.
  platform::ProcessUsage process;
  // Families of a part the admin interface does not know (the cluster
  // store's), whole, appended as they are.
  std::string extra_families;
};

std::string WriteMetricsText(const MetricsSnapshot& snapshot);
