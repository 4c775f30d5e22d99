// ServerInfo: one server's last state report as the registry keeps it.
// A plain value, copied whole; its texts are NUL-terminated and cut to fit.
#pragma once

#include <cstdint>

constexpr int32_t kServerAddrBytes = 64;   // 63 characters and the NUL
constexpr int32_t kServerStateBytes = 32;  // 31 characters and the NUL

struct ServerInfo {
  char addr[kServerAddrBytes];
  char state[kServerStateBytes];
  int32_t port;
  uint32_t time;  // stored as reported, never returned
};
