// The process's own figures as the system gives them, and the monotonic
// clock: plausible values that follow what the test does to the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process_usage.h"
#ifndef _WIN32
#include "platform/process_usage_linux.h"
#endif
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(ProcessUsage, EveryFigureThisSystemGivesIsPlausible) {
  const platform::ProcessUsage usage = platform::ReadProcessUsage();
  EXPECT_GT(usage.resident_bytes, 0);
#ifdef _WIN32
  // Wine does not count a process's handles; Windows does.
  const bool counted = usage.open_fds != -1;
#else
  const bool counted = true;
#endif
  if (counted) {
    EXPECT_GE(usage.open_fds, 3) << "at least the standard streams";
  }
  EXPECT_GE(usage.cpu_seconds, 0.0);
  // Started a moment ago: a figure in clock ticks or since boot would be
  // far off.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(usage.start_time_seconds, now + 5);
  EXPECT_GE(usage.start_time_seconds, now - 3600);
#ifdef _WIN32
  EXPECT_EQ(usage.max_fds, -1) << "handles have no such limit";
#else
  EXPECT_GE(usage.max_fds, usage.open_fds);
#endif
}

TEST(ProcessUsage, OpenFilesAreCounted) {
  constexpr int kFiles = 8;
  test_support::TempDir dir;
  const int64_t before = platform::ReadProcessUsage().open_fds;
#ifdef _WIN32
  if (before == -1) GTEST_SKIP() << "this system does not count the process's handles";
#endif
  std::vector<std::FILE*> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(std::fopen(dir.File("f" + std::to_string(i)).c_str(), "w"));
    ASSERT_NE(files.back(), nullptr);
  }
  const int64_t during = platform::ReadProcessUsage().open_fds;
#ifndef _WIN32
  // The walk older kernels need counts the same: the one it opens is left
  // out.
  EXPECT_EQ(platform::CountDescriptorEntries(), during);
#endif
  for (std::FILE* file : files) std::fclose(file);
  const int64_t after = platform::ReadProcessUsage().open_fds;
#ifdef _WIN32
  EXPECT_GE(during - before, kFiles);
#else
  EXPECT_EQ(during - before, kFiles);
  EXPECT_EQ(after, before);
#endif
  EXPECT_LT(after, during);
}

// Pages written are resident: a reader that counted pages as bytes, or
// the process's size instead, would not follow.
TEST(ProcessUsage, ResidentMemoryFollowsWrittenPages) {
  constexpr size_t kBytes = size_t{64} << 20;
  const int64_t before = platform::ReadProcessUsage().resident_bytes;
  void* block = platform::ReserveZeroedPages(kBytes);
  ASSERT_NE(block, nullptr);
  const int64_t reserved = platform::ReadProcessUsage().resident_bytes;
  auto* bytes = static_cast<volatile unsigned char*>(block);
  for (size_t at = 0; at < kBytes; at += 4096) bytes[at] = 1;
  const int64_t written = platform::ReadProcessUsage().resident_bytes;
  platform::ReleaseZeroedPages(block, kBytes);
  EXPECT_GE(written - before, static_cast<int64_t>(kBytes / 2));
  EXPECT_LT(reserved - before, static_cast<int64_t>(kBytes / 2)) << "not yet written";
}

TEST(ProcessUsage, ProcessorTimeGrowsWithWork) {
  const double before = platform::ReadProcessUsage().cpu_seconds;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  double now = before;
  volatile uint64_t work = 0;
  while (now < before + 0.05 && Clock::now() < deadline) {
    for (int i = 0; i < 1000000; ++i) work = work + 1;
    now = platform::ReadProcessUsage().cpu_seconds;
  }
  EXPECT_GE(now, before + 0.05);
}

TEST(MonotonicClock, AdvancesWithTheStandardClock) {
  const int64_t first = platform::MonotonicNanoseconds();
  const auto start = Clock::now();
  int64_t previous = first;
  while (Clock::now() - start < std::chrono::milliseconds(20)) {
    const int64_t now = platform::MonotonicNanoseconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
  const int64_t elapsed = platform::MonotonicNanoseconds() - first;
  const auto standard =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // Nanoseconds, not ticks or microseconds: within a wide margin of the
  // standard clock over the same span.
  EXPECT_GE(elapsed, standard / 2);
  EXPECT_LE(elapsed, standard * 2);
}

}  // namespace
