// The parts of the test helpers that ask the system: a fresh directory, and
// starting and closing sockets.
#include "test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "register-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

bool StartSockets() { return true; }

void CloseSocket(SocketHandle socket) { close(socket); }

long SendNoSignal(SocketHandle socket, const char* bytes, size_t size) {
  return send(socket, bytes, size, MSG_NOSIGNAL);
}

void WakeAccept(SocketHandle listener) { shutdown(listener, SHUT_RDWR); }

void ReleaseListener(SocketHandle listener) { CloseSocket(listener); }

void PutEnvironmentVariable(const char* name, const char* value) {
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

}  // namespace test_support
