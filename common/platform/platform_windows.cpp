#include "platform/platform.h"

// winsock2.h before windows.h, which would otherwise bring the old socket API.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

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

std::string ConfigPathForExecutable(const std::string& executable_path) {
  if (executable_path.empty()) return std::string();
  // Both separators occur: the loader reports '\', a test may hand in '/'.
  const size_t separator = executable_path.find_last_of("\\/");
  const size_t name_start = separator == std::string::npos ? 0 : separator + 1;
  const size_t dot = executable_path.find('.', name_start);
  if (dot == std::string::npos) return executable_path + ".ini";
  return executable_path.substr(0, dot + 1) + "ini";
}

bool StartSockets() {
  WSADATA data;
  return WSAStartup(kSocketsVersion, &data) == 0;
}

LocalTime LocalNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth,  now.wDay,         now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

void SleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

bool MakeDirectory(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

void* ReserveZeroedPages(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ReleaseZeroedPages(void* block, size_t /*bytes*/) { VirtualFree(block, 0, MEM_RELEASE); }

void ZeroAndReleasePages(void* begin, size_t bytes) {
  // Resetting pages (MEM_RESET) would drop them without zeroing them, and
  // decommitting could fail to commit again, so here they are only zeroed.
  std::memset(begin, 0, bytes);
}

bool IsNumericAddress(const std::string& text) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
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
