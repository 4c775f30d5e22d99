// ServerInfo: one server's last state report as the registry keeps it.
// A plain value, copied whole; its texts are NUL-terminated and cut to fit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

constexpr int32_t kServerAddrBytes = 64;   // 63 characters and the NUL
constexpr int32_t kServerStateBytes = 32;  // 31 characters and the NUL

struct ServerInfo {
  char addr[kServerAddrBytes];
  char state[kServerStateBytes];
  int32_t port;
  uint32_t time;  // stored as reported, never returned
};

constexpr int32_t kReporterIpBytes = 32;  // as a receive slot keeps it, NUL included

struct RegisteredServer;
// A node of the registry: the name and its record.
using RegistryEntry = std::pair<const std::string, RegisteredServer>;

// A registry entry: the last report, who sent it and when, and beside it
// the whole frame that answers a lookup for it while it is ready. The frame
// is built by the first such lookup and emptied by every report under the
// name, so it never outlives the record it was built from. Only the admin
// interface shows the reporter and the time; the peers' answers never do.
struct RegisteredServer : ServerInfo {
  int64_t reported_at_ms = 0;  // the service's wall clock, milliseconds since 1970
  char reporter_ip[kReporterIpBytes] = {};
  int32_t reporter_port = 0;
  std::string answer_frame;
};
