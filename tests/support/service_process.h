// Runs the built service binary as a child process for end-to-end tests.
//
// The binary is copied into a directory of the test's own (its configuration
// file is found next to the executable, through symbolic links) and run
// there as a ChildProcess (see child_process.h for its streams, its end and
// what differs on Windows). On Windows the binary is register.exe; its
// configuration is register.ini on both systems.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace test_support {

class ServiceProcess {
 public:
  explicit ServiceProcess(std::string directory);

  // The usual configuration text for a service on 127.0.0.1:port.
  static std::string ConfigFor(int port, const std::string& extra_lines = "");

  // Copies the binary in, writes register.ini when `config` is not empty,
  // and starts the process with `arguments`. `open_files_limit` > 0 lowers
  // the child's descriptor limit. False when the process could not be
  // started.
  bool Start(const std::string& config, int open_files_limit = 0,
             const std::vector<std::string>& arguments = {});

  // Starts with ConfigFor(port) and waits for the start-up line.
  bool StartListening(int port, const std::string& extra_lines = "");

  // Waits until the process's standard output holds `text`.
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    return child_.WaitForStdout(text, deadline);
  }

  // Waits for the process to end; returns its wait status, or -1 on time-out.
  int WaitForExit(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    return child_.WaitForExit(deadline);
  }

  void Signal(int signal_number) { child_.Signal(signal_number); }
  // See ChildProcess::UseOwnConsole and Interrupt.
  void UseOwnConsole() { child_.UseOwnConsole(); }
  bool Interrupt() { return child_.Interrupt(); }
  void Kill() { child_.Kill(); }
  pid_t pid() const { return child_.pid(); }
  const std::string& directory() const { return child_.directory(); }
  std::string Stdout() const { return child_.Stdout(); }
  std::string Stderr() const { return child_.Stderr(); }
  // Contents of today's log file, "log/YYYYMMDD_register.log".
  std::string TodaysLog() const;

 private:
  ChildProcess child_;
};

}  // namespace test_support
