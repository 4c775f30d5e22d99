// Times the crash guard's dump of a running process shaped like the
// service: 64 receive slots of 1 MiB and a 4 MiB send buffer, allocated but
// barely touched, and a second thread idling like the log writer. Prints
// the time per dump and each dump's apparent size and disk usage, then
// removes the dumps. Run it in a scratch directory: crash_dump_benchmark [N]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_dump.h"
#include "platform/crash_signals.h"
#include "platform/crash_state_linux.h"

namespace {

constexpr std::size_t kSlotCount = 64;
constexpr std::size_t kSlotBytes = 1024 * 1024;
constexpr std::size_t kSendBufferBytes = 4 * 1024 * 1024;
constexpr int kDefaultRuns = 10;

std::atomic<bool> g_stop{false};

void IdleLikeTheWriter() {
  platform::PrepareThreadForCrashes();
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::vector<std::string> DumpNames() {
  std::vector<std::string> names;
  DIR* directory = opendir(".");
  if (directory == nullptr) return names;
  while (const dirent* entry = readdir(directory)) {
    if (std::strncmp(entry->d_name, "[register]DUMP", 14) == 0) names.push_back(entry->d_name);
  }
  closedir(directory);
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : kDefaultRuns;
  // The slots' header fields are written at construction, one page each;
  // the buffers stay untouched, as in a service with no traffic.
  char* slots = new char[kSlotCount * kSlotBytes];
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) slots[slot * kSlotBytes] = 1;
  char* send_buffer = new char[kSendBufferBytes];
  send_buffer[0] = 1;
  std::thread writer(IdleLikeTheWriter);

  CCrashDump* guard = nullptr;
  CCrashDump::Install(&guard);
  std::vector<double> milliseconds;
  for (int run = 0; run < runs; ++run) {
    for (const std::string& name : DumpNames()) unlink(name.c_str());
    platform::CrashState state{};
    platform::CaptureCallerState(&state);
    state.reason = CRASH_SIGTERM;
    const auto start = std::chrono::steady_clock::now();
    guard->WriteDump(&state, 0);
    const auto end = std::chrono::steady_clock::now();
    milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    for (const std::string& name : DumpNames()) {
      struct stat info {};
      if (stat(name.c_str(), &info) != 0) continue;
      std::printf("run %d: %.1f ms, apparent %.1f MiB, on disk %.1f MiB\n", run,
                  milliseconds.back(), info.st_size / 1048576.0, info.st_blocks * 512 / 1048576.0);
    }
  }
  for (const std::string& name : DumpNames()) unlink(name.c_str());
  std::sort(milliseconds.begin(), milliseconds.end());
  if (!milliseconds.empty()) {
    std::printf("%d dumps: min %.1f ms, median %.1f ms, max %.1f ms\n", runs, milliseconds.front(),
                milliseconds[milliseconds.size() / 2], milliseconds.back());
  }
  g_stop.store(true);
  writer.join();
  CCrashDump::Uninstall(guard);
  delete[] send_buffer;
  delete[] slots;
  return 0;
}
