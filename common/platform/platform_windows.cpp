#include "platform/platform.h"
#include "platform/platform_system.h"

// winsock2.h before windows.h, which would otherwise bring the old socket API.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
constexpr DWORD kExecutablePathBytes = 256;
constexpr WORD kSocketsVersion = MAKEWORD(2, 2);
}  // namespace

std::string ExecutablePath() {
  char path[kExecutablePathBytes];
  const DWORD length = GetModuleFileNameA(nullptr, path, kExecutablePathBytes);
  // A full buffer means the path was cut: no name can be formed from it.
  if (length == 0 || length >= kExecutablePathBytes) return std::string();
  return std::string(path, length);
}

bool StartSockets() {
  WSADATA data;
  return WSAStartup(kSocketsVersion, &data) == 0;
}

// The system keeps the local time itself; reading it costs no conversion.
LocalTime LocalNowForStamps() { return LocalNow(); }

// The counter's frequency is fixed at boot; the split keeps the product
// inside 64 bits however long the machine has run.
int64_t MonotonicNanoseconds() {
  constexpr int64_t kNanosecondsPerSecond = 1000000000;
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const int64_t ticks = counter.QuadPart;
  return ticks / frequency * kNanosecondsPerSecond +
         ticks % frequency * kNanosecondsPerSecond / frequency;
}

void SleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

bool MakeDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

bool ReadableByOthers(const std::string& /*path*/) { return false; }

// The system's preferred generator needs no algorithm handle opened first.
bool FillRandom(void* buffer, size_t bytes) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (bytes > 0) {
    const ULONG chunk = bytes > 0x10000000 ? 0x10000000 : static_cast<ULONG>(bytes);
    if (BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    at += chunk;
    bytes -= chunk;
  }
  return true;
}

void* ReserveZeroedPages(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ReleaseZeroedPages(void* block, size_t /*bytes*/) { VirtualFree(block, 0, MEM_RELEASE); }

// Large pages need a privilege a service does not hold and memory committed
// up front: ordinary pages it is.
void AdviseHugePages(void* /*block*/, size_t /*bytes*/) {}

// A reset leaves the pages committed, so using them again cannot fail for
// want of commit, and lets the system drop them instead of paging them out;
// taking them out of the working set (unlocking pages that are not locked
// does that) gives their memory back now.
void DiscardPages(void* begin, size_t bytes) {
  VirtualAlloc(begin, bytes, MEM_RESET, PAGE_READWRITE);
  VirtualUnlock(begin, bytes);
}

void ZeroAndReleasePages(void* begin, size_t bytes) {
  // Resetting pages (MEM_RESET) would drop them without zeroing them, and
  // decommitting could fail to commit again, so here they are only zeroed.
  std::memset(begin, 0, bytes);
}

// The system's heap gives large free blocks back by itself (it decommits
// them past a threshold), so nothing here asks for more.
size_t FreeHeapBytes() { return 0; }

void GiveBackFreeHeap() { _heapmin(); }

// Both separators occur: the loader reports '\', a test may hand in '/'.
// The runtime's texts for its errno values; strerror_s, unlike strerror,
// may be called from any thread.
std::string ErrorText(int error_number) {
  char text[256];
  if (strerror_s(text, sizeof(text), error_number) != 0)
    return "error " + std::to_string(error_number);
  return text;
}

const char kPathSeparators[] = "\\/";

bool ParsesAsAddress(AddressFamily family, const char* text, unsigned char* bytes) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family == AddressFamily::kIPv4 ? AF_INET : AF_INET6, text,
                   bytes != nullptr ? bytes : address) == 1;
}

void WaitForKeyIfInteractive() {
  // Only a console input has a console mode: a pipe, a file or the null
  // device (which the runtime's own terminal check can take for a
  // character device) does not, and then nobody could press the key.
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) == 0) return;
  std::fflush(stdout);
  (void)std::system("pause");
}

}  // namespace platform
