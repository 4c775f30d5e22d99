// The cluster mode's keys of [registration service]: where the records
// every instance shares live (Redis, or the Sentinels that know its
// master), under which prefix, and the bounds of the first load and of the
// changes held while Redis is away.
//
//   store=redis://HOST:PORT[/DB]
//   store=sentinel://HOST:PORT[,HOST:PORT...]/MASTER_NAME
//   store_password=SECRET  (or store_password_file=PATH; never logged)
//   store_prefix=register:  store_load_timeout=10  store_queue_max=100000
//
// Without `store` the others are read and checked but do nothing. Main
// thread, while the service starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text/host_port.h"

constexpr int32_t kDefaultStoreLoadTimeoutSeconds = 10;
constexpr int32_t kDefaultStoreQueueMax = 100000;
constexpr const char* kDefaultStorePrefix = "register:";

struct StoreConfig {
  std::string url;                // as written; empty: no cluster mode
  std::vector<HostPort> servers;  // the Redis server, or the sentinels
  std::string master_name;        // sentinel://: the master's name
  int32_t db = 0;
  std::string password;  // store_password, or store_password_file's first line
  std::string prefix = kDefaultStorePrefix;
  int32_t load_timeout_seconds = kDefaultStoreLoadTimeoutSeconds;
  int32_t queue_max = kDefaultStoreQueueMax;
};

// Parses a `store` value into *config's servers, master_name and db; false
// with `why` (for the refusal's line) when it is not one of the two forms.
bool ParseStoreUrl(const std::string& url, StoreConfig* config, std::string* why);
