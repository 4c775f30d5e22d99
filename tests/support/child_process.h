// ChildProcess: a program a test runs as a child process, in a directory of
// the test's own. That directory is the child's working directory; its
// standard input comes from the null device, its standard output and error
// go to stdout.txt and stderr.txt there. The child is ended (SIGKILL, or
// TerminateProcess on Windows) when the object goes, unless it has been
// seen to end.
//
// On Linux the child keeps none of the test's other descriptors, and
// WaitForExit returns its wait status. On Windows the open-files limit is
// not applied, Signal ends the child at once as TerminateProcess does (only
// Interrupt sends an event the child can catch), and WaitForExit returns
// the exit code itself.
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
  // Before Start: the child gets a console of its own on Windows (hidden),
  // so that Interrupt can reach it. Nothing on Linux.
  void UseOwnConsole() { own_console_ = true; }
  // Ctrl+C: SIGINT on Linux; on Windows the console's Ctrl+C event, sent to
  // the child's own console (UseOwnConsole), which the test attaches to for
  // the moment. False when it could not be sent.
  bool Interrupt();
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
  bool own_console_ = false;
};

// The exit code in a status WaitForExit returned; -1 when the child did
// not end by exiting, or had not ended.
int ExitCode(int status);

// What a child wrote, its lines ending in LF: the Windows runtime writes a
// text-mode stream's line feeds as CR LF.
std::string Lines(std::string text);

}  // namespace test_support
