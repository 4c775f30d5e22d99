// The `admin` key's host:port, and the two admin keys as the controller
// reads them.
#include <gtest/gtest.h>

#include <string>

#include "admin_address.h"
#include "register.h"
#include "test_support.h"

namespace {

struct GoodCase {
  const char* text;
  const char* host;
  int port;
};

TEST(AdminAddress, ReadsEveryHostForm) {
  const GoodCase cases[] = {
      {"127.0.0.1:7501", "127.0.0.1", 7501},
      {"[::1]:7501", "::1", 7501},
      {"::1:7501", "::1", 7501},
      {"fe80::1:7501", "fe80::1", 7501},
      {"localhost:7501", "localhost", 7501},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[fe80::1%eth0]:65535", "fe80::1%eth0", 65535},
      {"admin.internal:08080", "admin.internal", 8080},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.text);
    AdminAddress address;
    ASSERT_TRUE(ParseAdminAddress(c.text, &address));
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(AdminAddress, RefusesAnythingElseAndLeavesTheOutputAlone) {
  const char* const cases[] = {
      "",           "7501",        ":7501",       "localhost", "localhost:", "host:0",
      "host:65536", "host:99999",  "host:123456", "host:-1",   "host:+80",   "host: 80",
      "host:80 ",   "host:8o",     "::1:",        "[::1]",     "[::1]7501",  "[::1]:",
      "[]:7501",    "[::1]:7501x", "[[::1]]:80",  "a]b:80",    "[::1:7501",  "host:80:8o",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    AdminAddress address{"unchanged", 9};
    EXPECT_FALSE(ParseAdminAddress(text, &address));
    EXPECT_EQ(address.host, "unchanged");
    EXPECT_EQ(address.port, 9);
  }
}

struct KeysCase {
  const char* label;
  const char* lines;
  bool read;
  const char* host;
  int port;
  const char* token;
};

TEST(AdminAddress, TheControllerReadsBothKeysOrRefusesTheValue) {
  const KeysCase cases[] = {
      {"neither", "", true, "", 0, ""},
      {"empty", "admin=\n", true, "", 0, ""},
      {"both", "admin = localhost:7501\nadmin_token= s3 cret \n", true, "localhost", 7501,
       "s3 cret"},
      {"a token without the interface", "admin_token=t\n", true, "", 0, "t"},
      {"no port", "admin=localhost\n", false, "", 0, ""},
      {"port out of range", "admin=localhost:65536\n", false, "", 0, ""},
  };
  for (const KeysCase& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::LogCapture log;
    test_support::TempDir dir;
    test_support::WriteFile(
        dir.File("register.ini"),
        std::string("[registration service]\naddr=127.0.0.1\nport=7500\n") + c.lines);
    CRegister service;
    EXPECT_EQ(service.ReadConfiguration(dir.File("register.ini")), c.read);
    if (!c.read) {
      EXPECT_EQ(log.Count("bad value of key admin in section [registration service]: "), 1);
      continue;
    }
    EXPECT_EQ(service.configuration().admin_address.host, c.host);
    EXPECT_EQ(service.configuration().admin_address.port, c.port);
    EXPECT_EQ(service.configuration().admin_token, c.token);
    EXPECT_TRUE(log.Lines().empty());
  }
}

}  // namespace
