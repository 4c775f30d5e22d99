// The part of the platform layer both systems share: the configuration name
// of an executable, which texts are numeric addresses, and which of them
// reach this machine only.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

// Only the file name is searched for a dot, so the one in rel.2 stays. The first dot counts, not
// the last: register.x64.bin becomes register.ini. An empty path stays empty and does not turn
// into ".ini".
TEST(PlatformCommon, ConfigurationNameIsCutAtTheFirstDotOfTheFileName) {
  EXPECT_EQ(platform::ConfigPathForExecutable("/srv/reg/register"), "/srv/reg/register.ini");
  EXPECT_EQ(platform::ConfigPathForExecutable("/srv/rel.2/register"), "/srv/rel.2/register.ini");
  EXPECT_EQ(platform::ConfigPathForExecutable("/srv/reg/register.x64.bin"),
            "/srv/reg/register.ini");
  EXPECT_EQ(platform::ConfigPathForExecutable("register.exe"), "register.ini");
  EXPECT_EQ(platform::ConfigPathForExecutable(""), "");
}

TEST(PlatformCommon, SocketsStartAndNumericAddressesAreRecognised) {
  // Windows needs its socket library started before address functions work, so nothing below would
  // mean much if this failed.
  ASSERT_TRUE(platform::StartSockets());
  const struct {
    const char* text;
    bool numeric;
  } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"0.0.0.0", true}, {"localhost", false},
               {"1.2.3", false},    {"", false},   {"fe80::1", true}, {"abcd", false}};
  for (const auto& row : cases) {
    EXPECT_EQ(platform::IsNumericAddress(row.text), row.numeric) << row.text;
  }
}

TEST(PlatformCommon, OnlyAddressesOfThisMachineAreLoopback) {
  ASSERT_TRUE(platform::StartSockets());
  const struct {
    const char* text;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"localhost", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.127", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"", false},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"my-host", false},
      {"127.0.0", false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(platform::IsLoopbackAddress(row.text), row.loopback) << row.text;
  }
}

}  // namespace
