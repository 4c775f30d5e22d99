// The parts of ChildProcess that do not depend on the system: reading what
// the child wrote. Starting, waiting for and ending it are in the system's
// own file.
#include "child_process.h"

#include "test_support.h"

namespace test_support {

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds deadline) {
  return PumpUntil([] {}, [&] { return Stdout().find(text) != std::string::npos; }, deadline);
}

std::string ChildProcess::Stdout() const { return ReadFile(directory_ + "/stdout.txt"); }
std::string ChildProcess::Stderr() const { return ReadFile(directory_ + "/stderr.txt"); }

std::string Lines(std::string text) {
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
    text.erase(at, 1);
  return text;
}

}  // namespace test_support
