// The host:port text of the service's `admin` key and regctl's --admin.
#include <gtest/gtest.h>

#include <string>

#include "text/host_port.h"

namespace {

// Each row pairs a text with the host and port it must split into, so brackets appear in the text
// column only.
struct GoodCase {
  const char* text;
  const char* host;
  int port;
};

TEST(HostPort, ReadsEveryHostForm) {
  // The port follows the last colon, so ::1:7501 gives host ::1 and port 7501 even without
  // brackets. A zone such as %eth0 stays in the host, and 08080 is read as decimal 8080, not
  // octal.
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
    HostPort address;
    ASSERT_TRUE(ParseHostPort(c.text, &address));
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(HostPort, RefusesAnythingElseAndLeavesTheOutputAlone) {
  const char* const cases[] = {
      "",           "7501",        ":7501",       "localhost", "localhost:", "host:0",
      "host:65536", "host:99999",  "host:123456", "host:-1",   "host:+80",   "host: 80",
      "host:80 ",   "host:8o",     "::1:",        "[::1]",     "[::1]7501",  "[::1]:",
      "[]:7501",    "[::1]:7501x", "[[::1]]:80",  "a]b:80",    "[::1:7501",  "host:80:8o",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    // The output starts with values that no row contains, so a parser that stored the host before
    // rejecting the port would show here.
    HostPort address{"unchanged", 9};
    EXPECT_FALSE(ParseHostPort(text, &address));
    EXPECT_EQ(address.host, "unchanged");
    EXPECT_EQ(address.port, 9);
  }
}

}  // namespace
