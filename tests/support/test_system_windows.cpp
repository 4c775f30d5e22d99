// The parts of the test helpers that ask the system: a fresh directory, and
// starting and closing sockets.
#include "test_support.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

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

bool StartSockets() {
  static const bool started = platform::StartSockets();
  return started;
}

void CloseSocket(SocketHandle socket) { closesocket(socket); }

long SendNoSignal(SocketHandle socket, const char* bytes, size_t size) {
  return send(static_cast<SOCKET>(socket), bytes, static_cast<int>(size), 0);
}

void WakeAccept(SocketHandle listener) { CloseSocket(listener); }

void ReleaseListener(SocketHandle) {}

// <windows.h> names the system's own call so, as a macro for its A or W
// form, which would rename this one and leave its callers unresolved.
#undef SetEnvironmentVariable

// An empty value removes the variable on Windows.
void PutEnvironmentVariable(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
}

}  // namespace test_support
