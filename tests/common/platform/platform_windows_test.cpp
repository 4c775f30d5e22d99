// The Windows half of the platform layer: the configuration name of an
// executable as the loader reports its path, the executable's own path,
// directories and the local time. Sockets and numeric addresses are in
// platform_common_test.cpp, which runs on both systems.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace {

struct ConfigCase {
  const char* label;
  const char* executable;
  const char* config;
};

TEST(PlatformWindows, ConfigurationNameIsCutAtTheFirstDotOfTheFileName) {
  const ConfigCase cases[] = {
      {"plain", "C:\\svc\\app.exe", "C:\\svc\\app.ini"},
      {"dot in a directory", "C:\\rel.2\\app.exe", "C:\\rel.2\\app.ini"},
      {"two dots in the name", "C:\\svc\\app.x64.exe", "C:\\svc\\app.ini"},
      {"no dot", "C:\\svc\\app", "C:\\svc\\app.ini"},
      {"forward slashes", "Z:/tmp/a.b/register.exe", "Z:/tmp/a.b/register.ini"},
      {"mixed separators", "Z:\\tmp/a.b\\register.exe", "Z:\\tmp/a.b\\register.ini"},
      {"no directory", "register.exe", "register.ini"},
      {"empty", "", ""},
  };
  for (const ConfigCase& row : cases) {
    EXPECT_EQ(platform::ConfigPathForExecutable(row.executable), row.config) << row.label;
  }
}

TEST(PlatformWindows, ExecutablePathIsTheRunningProgram) {
  const std::string path = platform::ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(path.size() - std::string("platform_windows_test.exe").size()),
            "platform_windows_test.exe")
      << path;
  EXPECT_EQ(platform::ConfigPathForExecutable(path), path.substr(0, path.size() - 3) + "ini")
      << path;
}

TEST(PlatformWindows, MakeDirectoryFailsForOneThatExists) {
  test_support::TempDir dir;
  const std::string path = dir.File("log");
  EXPECT_TRUE(platform::MakeDirectory(path.c_str()));
  EXPECT_FALSE(platform::MakeDirectory(path.c_str()));
}

TEST(PlatformWindows, LocalTimeIsAPlausibleDate) {
  const platform::LocalTime now = platform::LocalNow();
  EXPECT_GE(now.year, 2020);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.minute, 59);
  EXPECT_LE(now.second, 60);
  EXPECT_LE(now.millisecond, 999);
}

}  // namespace
