// Runs the built service binary as a child process for end-to-end tests.
//
// The binary is copied into a directory of the test's own (its configuration
// file is found next to the executable, through symbolic links), started with
// that directory as its working directory, standard input from /dev/null and
// standard output and error sent to files there. The process is killed with
// SIGKILL when the object goes, unless it has already ended.
//
// On Windows the binary is register.exe (its configuration register.ini),
// standard input is the NUL device, the open-files limit is not applied,
// Signal ends the process at once as TerminateProcess does, and
// WaitForExit returns the exit code itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace test_support {

class ServiceProcess {
 public:
  explicit ServiceProcess(std::string directory);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The usual configuration text for a service on 127.0.0.1:port.
  static std::string ConfigFor(int port, const std::string& extra_lines = "");

  // Copies the binary in, writes register.ini when `config` is not empty,
  // and starts the process. `open_files_limit` > 0 lowers the child's
  // descriptor limit. False when the process could not be started.
  bool Start(const std::string& config, int open_files_limit = 0);

  // Starts with ConfigFor(port) and waits for the start-up line.
  bool StartListening(int port, const std::string& extra_lines = "");

  // Waits until the process's standard output holds `text`.
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

  // Waits for the process to end; returns its wait status, or -1 on time-out.
  int WaitForExit(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

  void Signal(int signal_number);
  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Contents of today's log file, "log/YYYYMMDD_register.log".
  std::string TodaysLog() const;

 private:
  std::string directory_;
  pid_t pid_ = -1;
  // The system's handle of the child, on a system that gives one.
  void* handle_ = nullptr;
  bool exited_ = false;
};

}  // namespace test_support
