#include "server_cpu.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_lines.h"

namespace regbench {
namespace {

// In /proc/PID/stat, after the command name in parentheses (which may hold
// spaces and parentheses itself), utime and stime are the 12th and 13th
// fields.
constexpr int kUtimeFieldAfterName = 12;

}  // namespace

bool ReadProcessCpuSeconds(int pid, double& seconds) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    PrintSetupError("cannot read %s: %s", path.c_str(), ErrorText(errno));
    return false;
  }
  char line[1024];
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  const char* at = read ? std::strrchr(line, ')') : nullptr;
  unsigned long long ticks[2] = {0, 0};
  for (int field = 1; at != nullptr && field <= kUtimeFieldAfterName + 1; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at != nullptr && field >= kUtimeFieldAfterName) {
      ticks[field - kUtimeFieldAfterName] = std::strtoull(at + 1, nullptr, 10);
    }
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (at == nullptr || ticks_per_second <= 0) {
    PrintSetupError("cannot read the CPU time in %s", path.c_str());
    return false;
  }
  seconds = static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(ticks_per_second);
  return true;
}

}  // namespace regbench
