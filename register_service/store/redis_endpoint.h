// Where a Redis server or sentinel listens.
#pragma once

#include <cstdint>
#include <string>

struct RedisEndpoint {
  std::string host;
  int32_t port = 0;

  bool operator==(const RedisEndpoint& other) const {
    return port == other.port && host == other.host;
  }
  bool operator!=(const RedisEndpoint& other) const { return !(*this == other); }
  std::string text() const { return host + ":" + std::to_string(port); }
};
