/*
 * Parses a `store` value of either form into the servers, the master's name and the database
 * number. The scheme picks the branch, and each branch finishes its checks before it writes to
 * *config, so a refused value leaves the config as it was.
 */
#include "store_config.h"

#include <string_view>

namespace {

constexpr std::string_view kRedisScheme = "redis://";
constexpr std::string_view kSentinelScheme = "sentinel://";
// Redis's own default count of databases.
constexpr int32_t kMostDb = 15;

// Two digits at most, so 15 and 05 pass while 16 and 015 do not. Empty text is refused too: a URL
// without a slash means database 0, but one that ends in a slash is an error.
bool ParseDb(std::string_view text, int32_t* db) {
  if (text.empty() || text.size() > 2) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > kMostDb) return false;
  *db = value;
  return true;
}

}  // namespace

bool ParseStoreUrl(const std::string& url, StoreConfig* config, std::string* why) {
  const std::string_view text(url);
  if (text.substr(0, kRedisScheme.size()) == kRedisScheme) {
    std::string_view rest = text.substr(kRedisScheme.size());
    const size_t slash = rest.find('/');
    int32_t db = 0;
    if (slash != std::string_view::npos && !ParseDb(rest.substr(slash + 1), &db)) {
      *why = "redis://HOST:PORT[/DB], DB 0..15";
      return false;
    }
    HostPort server;
    // Without a slash the position is npos, and substr then takes the whole rest.
    if (!ParseHostPort(rest.substr(0, slash), &server)) {
      *why = "redis://HOST:PORT[/DB], port 1..65535";
      return false;
    }
    config->servers = {server};
    config->master_name.clear();
    config->db = db;
    return true;
  }
  if (text.substr(0, kSentinelScheme.size()) == kSentinelScheme) {
    std::string_view rest = text.substr(kSentinelScheme.size());
    const size_t slash = rest.find('/');
    *why = "sentinel://HOST:PORT[,HOST:PORT...]/MASTER_NAME";
    // The name must follow the first slash, be non-empty and hold no further slash, space or tab.
    // The reason is set ahead of the checks, so *why has meaning only when the result is false.
    if (slash == std::string_view::npos || slash + 1 == rest.size() ||
        rest.substr(slash + 1).find_first_of("/ \t") != std::string_view::npos)
      return false;
    std::vector<HostPort> servers;
    std::string_view list = rest.substr(0, slash);
    // An empty item, as between two commas or after a last one, also goes to ParseHostPort. One
    // bad item refuses the whole list.
    for (;;) {
      const size_t comma = list.find(',');
      HostPort server;
      if (!ParseHostPort(list.substr(0, comma), &server)) return false;
      servers.push_back(server);
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
    config->servers = std::move(servers);
    config->master_name = std::string(rest.substr(slash + 1));
    config->db = 0;
    return true;
  }
  *why = "redis://HOST:PORT[/DB] or sentinel://HOST:PORT[,HOST:PORT...]/MASTER_NAME";
  return false;
}
