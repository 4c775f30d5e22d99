// ChildProcess: a program a test runs as a child process, in a directory of
// the test's own. That directory is the child's working directory; its
// standard input comes from the null device, its standard output and error
// go to stdout.txt and stderr.txt there. The child is ended (SIGKILL, or
// TerminateProcess on Windows) when the object goes, unless it has been
// seen to end.
//
// On Linux the child keeps none of the test's other descriptors, and
// WaitForExit returns its wait status. On Windows the open-files limit is
// not applied, Signal ends the child at once as TerminateProcess does, and
// WaitForExit returns the exit code itself.
//
// One thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  explicit ChildProcess(std::string directory);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with `arguments`. `open_files_limit` > 0 lowers the
  // child's descriptor limit. False when the child could not be started.
  bool Start(const std::string& program, const std::vector<std::string>& arguments = {},
             int open_files_limit = 0);

  // Waits until the child's standard output holds `text`.
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

  // Waits for the child to end: its status (see above), or -1 when it is
  // still running at the deadline.
  int WaitForExit(std::chrono::milliseconds deadline = std::chrono::milliseconds(30000));

  void Signal(int signal_number);
  // Ends the child at once, as nothing can catch (SIGKILL; TerminateProcess
  // on Windows).
  void Kill();
  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string directory_;
  pid_t pid_ = -1;
  // The system's handle of the child, whose end can be waited for: a pidfd
  // on Linux, a process HANDLE on Windows; -1 while there is none.
  std::intptr_t handle_ = -1;
  bool exited_ = false;
  int status_ = -1;  // once exited_
};

// The exit code in a status WaitForExit returned; -1 when the child did
// not end by exiting, or had not ended.
int ExitCode(int status);

// What a child wrote, its lines ending in LF: the Windows runtime writes a
// text-mode stream's line feeds as CR LF.
std::string Lines(std::string text);

}  // namespace test_support
