// The parts of the test helpers that ask the system: a fresh directory and a
// free port.
#include "test_support.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

namespace {
constexpr int kDirectoryAttempts = 1000;
std::atomic<unsigned> g_directory_number{0};
}  // namespace

// The name carries no '.': the service forms its configuration name at the
// first '.' of its executable's name, and a test copies the executable into
// this directory.
TempDir::TempDir() {
  const std::string base = std::filesystem::temp_directory_path().string();
  for (int attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
    const std::string candidate = base + "\\register-test-" +
                                  std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(g_directory_number++);
    if (CreateDirectoryA(candidate.c_str(), nullptr) != 0) {
      path_ = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  std::fprintf(stderr, "no temporary directory could be created under %s\n", base.c_str());
  std::abort();
}

int FreePort() {
  // Sockets need the library started in every process that uses them; the
  // count it keeps makes a second start harmless.
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
  const SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd == INVALID_SOCKET ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd != INVALID_SOCKET) closesocket(fd);
    return -1;
  }
  int length = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  closesocket(fd);
  return ntohs(addr.sin_port);
}

}  // namespace test_support
