#include "platform/process_usage.h"
#include "platform/process_usage_linux.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

// /proc/self/stat is one line; its comm field, in parentheses, may hold
// spaces and parentheses of its own, so the fields are counted from the
// last ')' on.
constexpr int kStartTimeField = 22;
constexpr int kFieldsBeforeState = 2;  // pid and comm
constexpr size_t kStatBytes = 1024;

std::string ReadSmallFile(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return std::string();
  char text[kStatBytes];
  const size_t length = std::fread(text, 1, sizeof(text) - 1, file);
  std::fclose(file);
  return std::string(text, length);
}

// Clock ticks from boot to the process's start.
double StartTicks() {
  const std::string stat = ReadSmallFile("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const char* at = stat.c_str() + close + 1;
  for (int field = kFieldsBeforeState + 1; field < kStartTimeField; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return -1;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(at, &end, 10);
  return end == at ? -1 : static_cast<double>(ticks);
}

// Seconds since the Unix epoch at boot: the "btime" line of /proc/stat.
double BootTime() {
  std::FILE* file = std::fopen("/proc/stat", "r");
  if (file == nullptr) return -1;
  double boot = -1;
  char line[256];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    unsigned long long seconds = 0;
    if (std::sscanf(line, "btime %llu", &seconds) == 1) {
      boot = static_cast<double>(seconds);
      break;
    }
  }
  std::fclose(file);
  return boot;
}

double StartTimeSeconds() {
  const double ticks = StartTicks();
  const double boot = BootTime();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks < 0 || boot < 0 || ticks_per_second <= 0) return -1;
  return boot + ticks / static_cast<double>(ticks_per_second);
}

double CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The second field of /proc/self/statm: resident pages.
int64_t ResidentBytes() {
  const std::string statm = ReadSmallFile("/proc/self/statm");
  unsigned long long size_pages = 0;
  unsigned long long resident_pages = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &size_pages, &resident_pages) != 2) return -1;
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (page_bytes <= 0) return -1;
  return static_cast<int64_t>(resident_pages) * page_bytes;
}

// Since Linux 6.2 the size of /proc/self/fd is the count of open
// descriptors, read in one call. Older kernels give 0, and the entries are
// counted instead: a walk that takes milliseconds at tens of thousands of
// connections, on the loop thread.
int64_t OpenFds() {
  struct stat directory {};
  if (stat("/proc/self/fd", &directory) == 0 && directory.st_size > 0)
    return static_cast<int64_t>(directory.st_size);
  return CountDescriptorEntries();
}

int64_t MaxFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace

// Less the entry of the descriptor the listing itself opened.
int64_t CountDescriptorEntries() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  const std::string own = std::to_string(dirfd(listing));
  int64_t count = 0;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.' || own == entry->d_name) continue;
    ++count;
  }
  closedir(listing);
  return count;
}

ProcessUsage ReadProcessUsage() {
  ProcessUsage usage;
  usage.start_time_seconds = StartTimeSeconds();
  usage.cpu_seconds = CpuSeconds();
  usage.resident_bytes = ResidentBytes();
  usage.open_fds = OpenFds();
  usage.max_fds = MaxFds();
  return usage;
}

}  // namespace platform
