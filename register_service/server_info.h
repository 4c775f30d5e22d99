// ServerInfo: one server's last state report as the registry keeps it.
// A plain value, copied whole; its texts are NUL-terminated and cut to fit.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t kServerAddrBytes = 64;   // 63 characters and the NUL
constexpr int32_t kServerStateBytes = 32;  // 31 characters and the NUL

struct ServerInfo {
  char addr[kServerAddrBytes];
  char state[kServerStateBytes];
  int32_t port;
  uint32_t time;  // stored as reported, never returned
};

// A registry entry: the last report, and beside it the whole frame that
// answers a lookup for it while it is ready. The frame is built by the first
// such lookup and emptied by every report under the name, so it never
// outlives the record it was built from.
struct RegisteredServer : ServerInfo {
  std::string answer_frame;
};
