// The part of the platform layer both systems share: the configuration name
// of an executable, and which texts are numeric addresses.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

TEST(PlatformCommon, ConfigurationNameIsCutAtTheFirstDotOfTheFileName) {
  EXPECT_EQ(platform::ConfigPathForExecutable("/srv/reg/register"), "/srv/reg/register.ini");
  EXPECT_EQ(platform::ConfigPathForExecutable("/srv/rel.2/register"), "/srv/rel.2/register.ini");
  EXPECT_EQ(platform::ConfigPathForExecutable("/srv/reg/register.x64.bin"),
            "/srv/reg/register.ini");
  EXPECT_EQ(platform::ConfigPathForExecutable("register.exe"), "register.ini");
  EXPECT_EQ(platform::ConfigPathForExecutable(""), "");
}

TEST(PlatformCommon, SocketsStartAndNumericAddressesAreRecognised) {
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

}  // namespace
