#include "child_process.h"

#include <windows.h>

namespace test_support {

namespace {

constexpr UINT kKilledExitCode = 137;

// A handle the child inherits as one of its standard streams.
HANDLE InheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable; without it the child could not use it as a standard stream.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Sharing for reading and writing lets the test read the output files while the child still has
  // them open.
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Each word quoted; the tests' words hold no quotes of their own.
std::string CommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = "\"" + program + "\"";
  for (const std::string& argument : arguments) line += " \"" + argument + "\"";
  return line;
}

// The shared header stores the handle as an integer, so it need not include windows.h.
HANDLE ProcessHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

ChildProcess::ChildProcess(std::string directory) : directory_(std::move(directory)) {}

ChildProcess::~ChildProcess() {
  if (handle_ == -1) return;
  if (!exited_) {
    TerminateProcess(ProcessHandle(handle_), kKilledExitCode);
    // TerminateProcess only starts the ending. Waiting makes sure the child is gone, and its files
    // closed, before the destructor returns.
    WaitForSingleObject(ProcessHandle(handle_), INFINITE);
  }
  CloseHandle(ProcessHandle(handle_));
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         int /*open_files_limit*/) {
  const HANDLE in = InheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = InheritableFile(directory_ + "\\stdout.txt", GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = InheritableFile(directory_ + "\\stderr.txt", GENERIC_WRITE, CREATE_ALWAYS);
  bool started = false;
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::string command_line = CommandLine(program, arguments);
    if (own_console_) {
      startup.dwFlags |= STARTF_USESHOWWINDOW;
      startup.wShowWindow = SW_HIDE;
    }
    // A child inherits the ignoring of Ctrl+C that an earlier Interrupt
    // left set in this process, and would never hear its own.
    if (own_console_) SetConsoleCtrlHandler(nullptr, FALSE);
    const DWORD flags = own_console_ ? CREATE_NEW_CONSOLE : 0;
    started = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                             nullptr, directory_.c_str(), &startup, &process) != 0;
    if (started) {
      CloseHandle(process.hThread);
      handle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
      pid_ = static_cast<pid_t>(process.dwProcessId);
    }
  }
  // The child has its own copies now.
  for (const HANDLE handle : {in, out, err}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  return started;
}

int ChildProcess::WaitForExit(std::chrono::milliseconds deadline) {
  if (handle_ == -1) return -1;
  // An ended process stays signalled, so a second call gets the same code again. The deadline is
  // in whole milliseconds and must not be negative.
  if (WaitForSingleObject(ProcessHandle(handle_), static_cast<DWORD>(deadline.count())) !=
      WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  if (GetExitCodeProcess(ProcessHandle(handle_), &code) == 0) return -1;
  exited_ = true;
  status_ = static_cast<int>(code);
  return status_;
}

void ChildProcess::Signal(int /*signal_number*/) { Kill(); }

// A console's Ctrl+C goes to every process attached to it: the test
// attaches to the child's for the moment and ignores the event itself.
// Wine delivers only Ctrl+C this way, not Ctrl+Break.
bool ChildProcess::Interrupt() {
  if (handle_ == -1 || exited_ || !own_console_) return false;
  FreeConsole();
  if (!AttachConsole(static_cast<DWORD>(pid_))) return false;
  SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  FreeConsole();
  return sent;
}

void ChildProcess::Kill() {
  if (handle_ != -1 && !exited_) TerminateProcess(ProcessHandle(handle_), kKilledExitCode);
}

// WaitForExit returns the exit code itself.
int ExitCode(int status) { return status; }

}  // namespace test_support
