// The crash guard's in-process pieces of the platform layer: the checked
// formatting function and its invalid-parameter report, and the dump clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/crash_clock.h"
#include "platform/crash_hooks.h"
#include "platform/platform.h"
#include "time_zone.h"

namespace {

using test_support::SameSecond;
using test_support::TimeZone;

struct CutCase {
  const char* label;
  std::size_t size;
  const char* text;
  int result;
};

// "abc" formatted into buffers of each size: cut to fit, never an error.
const CutCase kCutCases[] = {
    {"room_to_spare", 8, "abc", 3},
    {"exact_fit", 4, "abc", 3},
    {"one_short", 3, "ab", 2},
    {"terminator_only", 1, "", 0},
};

TEST(FormatTextTest, CutsTheTextToTheBufferAndCountsWhatItWrote) {
  for (const CutCase& row : kCutCases) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(platform::FormatText(buffer, row.size, "%s%c", "ab", 'c'), row.result) << row.label;
    EXPECT_STREQ(buffer, row.text) << row.label;
    EXPECT_EQ(buffer[row.size], 'x') << row.label << ": wrote past the buffer";
  }
}

int g_reports = 0;
std::string g_reported_function;

void CountReport(const char*, const char* function, const char*, unsigned, std::uintptr_t) {
  ++g_reports;
  g_reported_function = function;
}

// Installs CountReport for the test's lifetime.
class InvalidParameterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports = 0;
    g_reported_function.clear();
    previous_ = platform::SetInvalidParameterHandler(CountReport);
  }
  void TearDown() override { platform::SetInvalidParameterHandler(previous_); }

 private:
  platform::InvalidParameterHandler previous_ = nullptr;
};

TEST_F(InvalidParameterTest, ImpossibleArgumentsAreReportedOnceAndFail) {
  struct Row {
    const char* label;
    bool null_buffer;
    std::size_t size;
    bool null_format;
  };
  const Row rows[] = {
      {"null_buffer", true, 8, false},
      {"zero_size", false, 0, false},
      {"null_format", false, 8, true},
  };
  for (const Row& row : rows) {
    g_reports = 0;
    char storage[8] = "keep";
    char* const buffer = row.null_buffer ? nullptr : storage;
    const char* volatile format = row.null_format ? nullptr : "%d";
    EXPECT_EQ(platform::FormatText(buffer, row.size, format, 1), -1) << row.label;
    EXPECT_EQ(g_reports, 1) << row.label;
    EXPECT_EQ(g_reported_function, "FormatText") << row.label;
    EXPECT_STREQ(storage, "keep") << row.label;
  }
}

// The dump clock does its own calendar arithmetic from an offset taken at
// preparation; it must agree with the C library's local time read just
// before or just after, east and west of UTC and off the whole hour.
TEST(DumpClockTest, AgreesWithTheLocalTimeInEveryZone) {
  const char* const zones[] = {"UTC0", "EAST-9", "WEST+5:30", "FAR-14"};
  for (const char* zone : zones) {
    TimeZone local_zone(zone);
    platform::PrepareDumpClock();
    const platform::LocalTime before = platform::LocalNow();
    const platform::LocalTime dump = platform::DumpClockNow();
    const platform::LocalTime after = platform::LocalNow();
    EXPECT_TRUE(SameSecond(dump, before) || SameSecond(dump, after))
        << zone << ": " << dump.year << "-" << dump.month << "-" << dump.day << " " << dump.hour
        << ":" << dump.minute << ":" << dump.second << " against " << before.hour << ":"
        << before.minute << ":" << before.second;
    EXPECT_GE(dump.millisecond, 0) << zone;
    EXPECT_LT(dump.millisecond, 1000) << zone;
  }
}

}  // namespace
