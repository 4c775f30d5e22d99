// The `store` key's two forms, read into the addresses the link is given.
#include "store_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A redis URL names one server and, optionally, a database number, which is otherwise 0. A
// sentinel URL names one or more servers and the group that ends up in master_name.
TEST(StoreUrl, BothFormsAreReadAndAnythingElseIsRefusedWithAReason) {
  struct Good {
    const char* url;
    // IPv6 brackets are dropped from the host, so [::1]:3 is expected as ::1:3.
    const char* servers;  // host:port,...
    const char* master;
    int db;
  };
  const Good good[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1:6379", "", 0},
      {"redis://cache.lan:7000/3", "cache.lan:7000", "", 3},
      {"redis://[::1]:6379/15", "::1:6379", "", 15},
      {"sentinel://10.0.0.1:26379/games", "10.0.0.1:26379", "games", 0},
      {"sentinel://a:1,b:2,[::1]:3/main-group", "a:1,b:2,::1:3", "main-group", 0},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.url);
    StoreConfig config;
    std::string why;
    ASSERT_TRUE(ParseStoreUrl(g.url, &config, &why)) << why;
    // Joined into one text, so a single comparison covers hosts, ports, order and count.
    std::string servers;
    for (const HostPort& server : config.servers)
      servers += (servers.empty() ? "" : ",") + server.host + ":" + std::to_string(server.port);
    EXPECT_EQ(servers, g.servers);
    EXPECT_EQ(config.master_name, g.master);
    EXPECT_EQ(config.db, g.db);
  }
  // Mostly near misses of accepted forms: database 15 passes above while 16 is refused here, and a
  // trailing slash needs something after it.
  const char* const bad[] = {
      "",
      "127.0.0.1:6379",
      "redis://",
      "redis://127.0.0.1",
      "redis://127.0.0.1:0",
      "redis://127.0.0.1:6379/",
      "redis://127.0.0.1:6379/16",
      "redis://127.0.0.1:6379/x",
      "rediss://127.0.0.1:6379",
      "sentinel://127.0.0.1:26379",
      "sentinel://127.0.0.1:26379/",
      "sentinel:///group",
      "sentinel://a:1,/group",
      "sentinel://a:1/gr oup",
      "sentinel://a/group",
  };
  for (const char* url : bad) {
    StoreConfig config;
    // Fresh for each URL, so an earlier reason cannot satisfy the check.
    std::string why;
    EXPECT_FALSE(ParseStoreUrl(url, &config, &why)) << url;
    EXPECT_FALSE(why.empty()) << url;
  }
}

}  // namespace
