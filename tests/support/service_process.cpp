// The parts of ServiceProcess that do not depend on the system: its
// configuration text, waiting for its console output, and reading what it
// wrote. Starting, waiting for and ending the process are in the
// system's own file.
#include "service_process.h"

#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"

namespace test_support {

std::string ServiceProcess::ConfigFor(int port, const std::string& extra_lines) {
  return "[registration service]\naddr=127.0.0.1\nport=" + std::to_string(port) + "\n" +
         extra_lines;
}

bool ServiceProcess::StartListening(int port, const std::string& extra_lines) {
  return Start(ConfigFor(port, extra_lines)) && WaitForStdout("server started successfully");
}

bool ServiceProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Stdout().find(text) != std::string::npos;
}

std::string ServiceProcess::Stdout() const { return ReadFile(directory_ + "/stdout.txt"); }
std::string ServiceProcess::Stderr() const { return ReadFile(directory_ + "/stderr.txt"); }

std::string ServiceProcess::TodaysLog() const {
  const platform::LocalTime now = platform::LocalNow();
  char name[64];
  std::snprintf(name, sizeof(name), "/log/%04d%02d%02d_register.log", now.year, now.month,
                now.day);
  return ReadFile(directory_ + name);
}

}  // namespace test_support
