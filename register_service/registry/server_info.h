// ServerInfo: one server's last state report as a report reads it. A plain
// value, copied whole; its texts are NUL-terminated and cut to fit.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

constexpr int32_t kServerAddrBytes = 64;   // 63 characters and the NUL
constexpr int32_t kServerStateBytes = 32;  // 31 characters and the NUL

struct ServerInfo {
  char addr[kServerAddrBytes];
  char state[kServerStateBytes];
  int32_t port;
  uint32_t time;  // stored as reported, never returned
};

// The one state in which a server is found by lookups; any other is "not
// ready".
constexpr std::string_view kReadyState = "OPEN";

constexpr int32_t kReporterIpBytes = 32;  // as a receive slot keeps it, NUL included

// The deadline of a record that never ages (no `expire` key).
constexpr int64_t kNeverExpires = std::numeric_limits<int64_t>::max();

// A record of the registry as a plain value: the last report, who sent it
// and when. The registry itself keeps records packed (stored_record.h);
// this is what a copy of one looks like. Only the admin interface shows
// the reporter and the time; the peers' answers never do.
struct RegisteredServer : ServerInfo {
  int64_t reported_at_ms = 0;  // the service's wall clock, milliseconds since 1970
  char reporter_ip[kReporterIpBytes] = {};
  int32_t reporter_port = 0;
};
