// The section's table of keys: every key the service reads is known, and an
// unknown one is named with the known key nearest to it.
#include "service_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "config/ini_config.h"
#include "test_support.h"

namespace {

// Guards both directions of the table: a key dropped from it would make a valid setting count as
// unknown, and a match that is too loose would let a typo through.
TEST(ServiceKeys, EveryKeyOfTheServiceIsKnown) {
  for (const char* key : {"addr",
                          "port",
                          "loop",
                          "max_connections",
                          "max_connections_per_address",
                          "input_budget_mb",
                          "output_budget_mb",
                          "keepalive",
                          "expire",
                          "max_records",
                          "records_budget_mb",
                          "admin",
                          "admin_token",
                          "admin_token_file",
                          "admin_open_without_token",
                          "dump_on_stop",
                          "store",
                          "store_password",
                          "store_prefix",
                          "store_load_timeout",
                          "store_queue_max"}) {
    EXPECT_TRUE(IsServiceKey(key)) << key;
  }
  // The match is exact. A change of case ("Port"), a trailing space ("port ") and the empty key
  // each make a key unknown.
  for (const char* key : {"", "Port", "port ", "expiry", "admn", "[registration service]"})
    EXPECT_FALSE(IsServiceKey(key)) << key;
}

TEST(ServiceKeys, AnUnknownKeyIsNamedWithTheNearestKnownOne) {
  // The rows fix where a hint stops. A shared beginning is enough for max_conn and store_pass, but
  // dump_on_exit gets no hint although it starts like dump_on_stop. admin_token_path must give
  // admin_token rather than admin_token_file, and Loop is matched to loop although the lookup
  // itself minds case.
  const struct {
    const char* key;
    const char* nearest;  // nullptr: none close
  } cases[] = {
      {"expiry", "expire"},
      {"expires", "expire"},
      {"admn", "admin"},
      {"address", "addr"},
      {"adr", "addr"},
      {"prot", "port"},
      {"keep_alive", "keepalive"},
      {"max_conections", "max_connections"},
      {"max_connection", "max_connections"},
      {"max_conn", "max_connections"},
      {"admin_tokens", "admin_token"},
      {"admin_token_path", "admin_token"},
      {"dump_on_exit", nullptr},
      {"dump_on_stp", "dump_on_stop"},
      {"store_pass", "store_password"},
      {"record_budget_mb", "records_budget_mb"},
      {"Loop", "loop"},
      {"foo", nullptr},
      {"ab", nullptr},
      {"x", nullptr},
      {"listen_backlog", nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.key);
    const char* nearest = NearestServiceKey(row.key);
    if (row.nearest == nullptr) {
      // The streamed text is evaluated only when the check fails, and then the pointer is not
      // null.
      EXPECT_EQ(nearest, nullptr) << nearest;
    } else {
      // A missing hint ends the whole test here, so the rows after it are not tried.
      ASSERT_NE(nearest, nullptr);
      EXPECT_STREQ(nearest, row.nearest);
    }
  }
}

TEST(ServiceKeys, EachUnknownKeyOfTheSectionIsWarnedOnceAndNoValueIsShown) {
  test_support::TempDir dir;
  test_support::WriteFile(dir.File("register.ini"),
                          "[registration service]\nport=7500\nexpiry=30\nadmn=hidden-value\n"
                          "expiry=40\nlisten_backlog=9\n[other]\nunknown_elsewhere=1\n");
  CIniConfig reader;
  ASSERT_TRUE(reader.Load(dir.File("register.ini")));
  // Capturing starts after the load, so the counts below cover only what the warning pass logs.
  test_support::LogCapture log;
  // Three distinct keys: expiry, which stands twice but counts once, admn and listen_backlog. The
  // known port and the key under [other] add nothing.
  EXPECT_EQ(WarnUnknownServiceKeys(reader, "registration service"), 3);
  EXPECT_EQ(log.Count("WARN, (CRegister::Init) unknown key expiry in [registration service] "
                      "(did you mean expire?) "),
            1);
  EXPECT_EQ(log.Count("WARN, (CRegister::Init) unknown key admn in [registration service] (did "
                      "you mean admin?) "),
            1);
  EXPECT_EQ(log.Count("WARN, (CRegister::Init) unknown key listen_backlog in [registration "
                      "service] "),
            1);
  // The total rules out any warning beyond the three matched above.
  EXPECT_EQ(log.Count("WARN"), 3);
  // A mistyped key may hold a secret, so its value must stay out of the log.
  EXPECT_EQ(log.Count("hidden-value"), 0);
  EXPECT_EQ(log.Count("unknown_elsewhere"), 0);
}

}  // namespace
