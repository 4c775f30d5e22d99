// Which Host headers name the admin interface.
#include <gtest/gtest.h>

#include "admin_host.h"

namespace {

// Runs each row through HostNamesAdmin against the same names and port 7501, printing the row's
// label when it fails. The configured name is stored with capitals and asked for in lower case, so
// a match must ignore case on the stored side too. A missing or empty port is accepted, while a
// port that is given must be exactly 7501.
TEST(AdminHost, NamesTheInterfaceByItsAddressesOrALoopbackName) {
  AdminHostNames names;
  names.configured_host = "Admin.Example";
  names.local_address = "10.1.2.3";
  names.port = 7501;
  const struct {
    const char* label;
    const char* host;  // null: no header
    bool names_it;
  } cases[] = {
      {"localhost", "localhost", true},
      {"localhost in capitals", "LOCALHOST:7501", true},
      {"IPv4 loopback", "127.0.0.1", true},
      {"IPv4 loopback with the port", "127.0.0.1:7501", true},
      {"IPv6 loopback", "[::1]", true},
      {"IPv6 loopback with the port", "[::1]:7501", true},
      {"the configured name, another case", "admin.example", true},
      {"the configured name with the port", "admin.example:7501", true},
      {"the address reached", "10.1.2.3:7501", true},
      {"another name", "evil.example", false},
      {"another name with the port", "evil.example:7501", false},
      {"a name that ends like localhost", "notlocalhost", false},
      {"a name that starts like localhost", "localhost.evil.example", false},
      {"another port", "localhost:7502", false},
      {"a port with a letter", "localhost:75x1", false},
      {"an empty port", "localhost:", true},
      {"an unbracketed IPv6 address", "::1", false},
      {"an unclosed bracket", "[::1", false},
      {"after the bracket", "[::1]x", false},
      {"another loopback address", "127.0.0.2", false},
      {"empty", "", false},
      {"a port alone", ":7501", false},
      {"none", nullptr, false},
  };
  // The last row passes a null pointer, so HostNamesAdmin must accept null and answer false, as it
  // does for an empty header.
  for (const auto& c : cases) EXPECT_EQ(HostNamesAdmin(c.host, names), c.names_it) << c.label;
}

// The names hold bare IPv6 addresses while the header brackets them: "[fd00::7]:80" has to lose
// both brackets and port before it equals "fd00::7". Letter case is ignored here as well, as
// "[FD00::8]" shows.
TEST(AdminHost, AnIPv6AddressIsComparedWithoutItsBrackets) {
  AdminHostNames names;
  names.configured_host = "fd00::7";
  names.local_address = "fd00::8";
  names.port = 80;
  EXPECT_TRUE(HostNamesAdmin("[fd00::7]:80", names));
  EXPECT_TRUE(HostNamesAdmin("[FD00::8]", names));
  EXPECT_FALSE(HostNamesAdmin("[fd00::9]", names));
}

}  // namespace
