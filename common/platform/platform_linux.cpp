#include "platform/platform.h"
#include "platform/platform_system.h"
#include "platform/local_second_cache.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace platform {

namespace {
constexpr size_t kExecutablePathBytes = 256;
}

std::string ExecutablePath() {
  char path[kExecutablePathBytes + 1];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
  if (length <= 0 || static_cast<size_t>(length) > kExecutablePathBytes) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

bool StartSockets() {
  // A send to a peer that has reset its connection must fail with EPIPE,
  // not kill the service with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

namespace {

struct WallTime {
  std::time_t seconds;
  int millisecond;
};

WallTime WallNow() {
  const auto now = std::chrono::system_clock::now();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return WallTime{std::chrono::system_clock::to_time_t(now), static_cast<int>(millis)};
}

// localtime_r reads TZ on its first call only; tzset reads it again.
LocalTime LocalTimeOfSecond(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   0};
}

}  // namespace

LocalTime LocalNow() {
  const WallTime now = WallNow();
  LocalTime local = LocalTimeOfSecond(now.seconds);
  local.millisecond = now.millisecond;
  return local;
}

LocalTime LocalNowForStamps() {
  // localtime_r takes the C library's time-zone lock and walks the zone's
  // transitions on every call, which costs more than the rest of a line.
  thread_local LocalSecondCache cache(LocalTimeOfSecond);
  const WallTime now = WallNow();
  return cache.At(now.seconds, now.millisecond);
}

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  constexpr int64_t kNanosecondsPerSecond = 1000000000;
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

void SleepMilliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool MakeDirectory(const char* path) { return mkdir(path, 0755) == 0; }

bool ReadableByOthers(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0;
}

// getrandom may be cut short by a signal, or return fewer bytes for a
// request of more than 256; it is asked again for the rest.
bool FillRandom(void* buffer, size_t bytes) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (bytes > 0) {
    const ssize_t got = getrandom(at, bytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

// Not counted against the commit limit: callers reserve far more than they
// ever write, and a page that is never written is never backed.
void* ReserveZeroedPages(size_t bytes) {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void ReleaseZeroedPages(void* block, size_t bytes) { munmap(block, bytes); }

// Refused only where transparent huge pages are off or unknown; the pages
// then stay ordinary ones, which is all the caller asked for.
void AdviseHugePages(void* block, size_t bytes) { madvise(block, bytes, MADV_HUGEPAGE); }

// Refused only for an address range that is not mapped, which the caller
// rules out; the memory then stays as it was.
void DiscardPages(void* begin, size_t bytes) { madvise(begin, bytes, MADV_DONTNEED); }

void ZeroAndReleasePages(void* begin, size_t bytes) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  char* const start = static_cast<char*>(begin);
  char* const end = start + bytes;
  char* const first_page =
      reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1));
  char* const past_pages = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(end) & ~(page - 1));
  if (first_page >= past_pages) {
    std::memset(start, 0, bytes);
    return;
  }
  std::memset(start, 0, static_cast<size_t>(first_page - start));
  std::memset(past_pages, 0, static_cast<size_t>(end - past_pages));
  // Private anonymous pages read as zero once dropped.
  const size_t whole = static_cast<size_t>(past_pages - first_page);
  if (madvise(first_page, whole, MADV_DONTNEED) != 0) std::memset(first_page, 0, whole);
}

// mallinfo2 walks the heap's lists of free pieces: cheap for a heap that
// reuses what it frees, which keeps them short.
size_t FreeHeapBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

// Beyond the heap's top, which free() already gives back past a threshold,
// this hands back every whole page inside the free pieces of every arena.
void GiveBackFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The GNU strerror_r, which returns its text (perhaps a static one) and,
// unlike strerror, may be called from any thread.
std::string ErrorText(int error_number) {
  char text[256];
  return strerror_r(error_number, text, sizeof(text));
}

const char kPathSeparators[] = "/";

bool ParsesAsAddress(AddressFamily family, const char* text, unsigned char* bytes) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family == AddressFamily::kIPv4 ? AF_INET : AF_INET6, text,
                   bytes != nullptr ? bytes : address) == 1;
}

void WaitForKeyIfInteractive() {
  if (!isatty(STDIN_FILENO)) return;
  std::printf("Press any key to continue . . . ");
  std::fflush(stdout);
  termios saved{};
  const bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios single = saved;
    single.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    single.c_cc[VMIN] = 1;
    single.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &single);
  }
  char key;
  (void)!read(STDIN_FILENO, &key, 1);
  if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::printf("\n");
}

}  // namespace platform
