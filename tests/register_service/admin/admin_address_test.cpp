// The two admin keys as the controller reads them (the host:port text itself
// is tested with its parser, in tests/common/text).
#include <gtest/gtest.h>

#include <string>

#include "register.h"
#include "test_support.h"

namespace {

// One configuration file and what is read from it. Where read is false, host, port and token are
// not compared.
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
    // The section, addr and port are the same in all rows, so the appended admin lines alone
    // decide the outcome.
    test_support::WriteFile(
        dir.File("register.ini"),
        std::string("[registration service]\naddr=127.0.0.1\nport=7500\n") + c.lines);
    CRegister service;
    EXPECT_EQ(service.ReadConfiguration(dir.File("register.ini")), c.read);
    if (!c.read) {
      // One complaint naming the key is expected for a refused value. The row with 65536 is one
      // past the highest port, 65535.
      EXPECT_EQ(log.Count("bad value of key admin in section [registration service]: "), 1);
      continue;
    }
    EXPECT_EQ(service.configuration().admin_address.host, c.host);
    EXPECT_EQ(service.configuration().admin_address.port, c.port);
    EXPECT_EQ(service.configuration().admin_token, c.token);
    // An accepted file logs nothing at all, not even for a token given without an interface.
    EXPECT_TRUE(log.Lines().empty());
  }
}

}  // namespace
