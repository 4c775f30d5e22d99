// ServerInfo: one server's last state report as the registry keeps it.
// A plain value, copied whole; its texts are NUL-terminated and cut to fit.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "prebuilt_frame.h"

constexpr int32_t kServerAddrBytes = 64;   // 63 characters and the NUL
constexpr int32_t kServerStateBytes = 32;  // 31 characters and the NUL

struct ServerInfo {
  char addr[kServerAddrBytes];
  char state[kServerStateBytes];
  int32_t port;
  uint32_t time;  // stored as reported, never returned
};

constexpr int32_t kReporterIpBytes = 32;  // as a receive slot keeps it, NUL included

// The deadline of a record that never ages (no `expire` key).
constexpr int64_t kNeverExpires = std::numeric_limits<int64_t>::max();

struct RegisteredServer;
// A node of the registry: the name and its record.
using RegistryEntry = std::pair<const std::string, RegisteredServer>;

// A record's place in the order of arrival of the reports (arrival_order.h):
// its neighbours, null at either end and while the record is in no order.
struct ArrivalLinks {
  RegistryEntry* older = nullptr;
  RegistryEntry* newer = nullptr;
};

// A registry entry: the last report, who sent it and when, and beside it
// the whole frame that answers a lookup for it while it is ready. The frame
// is built by the first such lookup and emptied by every report under the
// name, so it never outlives the record it was built from. Only the admin
// interface shows the reporter and the time; the peers' answers never do.
// The deadline and the links belong to the record as the registry holds it;
// in a copy they mean nothing.
struct RegisteredServer : ServerInfo {
  int64_t reported_at_ms = 0;  // the service's wall clock, milliseconds since 1970
  char reporter_ip[kReporterIpBytes] = {};
  int32_t reporter_port = 0;
  // The service's monotonic clock, in milliseconds, from which on the
  // record has expired: the last report's arrival plus `expire`. Beside
  // the answer, since a lookup reads both.
  int64_t expires_at_ms = kNeverExpires;
  CPrebuiltFrame answer_frame;
  ArrivalLinks arrival;
};
