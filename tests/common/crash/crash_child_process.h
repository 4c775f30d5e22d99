// Runs the crash test program (crash_child) as a child process in a
// directory of the test's own, with standard output and error sent to files
// there. The child is killed with SIGKILL when the object goes, unless it
// has already ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace crash_test {

// Path of the built crash_child program.
std::string CrashChildPath();

class CrashChildProcess {
 public:
  explicit CrashChildProcess(std::string directory);
  ~CrashChildProcess();
  CrashChildProcess(const CrashChildProcess&) = delete;
  CrashChildProcess& operator=(const CrashChildProcess&) = delete;

  // Starts `program` with `arguments` in the directory. False on failure.
  bool Start(const std::string& program, const std::vector<std::string>& arguments);

  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));
  // The wait status, or -1 when the child has not ended by the deadline.
  int WaitForExit(std::chrono::milliseconds deadline = std::chrono::milliseconds(30000));
  void Signal(int signal_number);
  pid_t pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string directory_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace crash_test
