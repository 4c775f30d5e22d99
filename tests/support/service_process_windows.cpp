/*
 * Runs the service as a Windows child process for tests. Start copies the binary into the test's
 * directory, writes the configuration beside it and launches it there with its output going to
 * files; handle_ then stays with the object until the destructor closes it. WaitForExit and Signal
 * work on that handle, and exited_, set once an exit code has been read, keeps Signal and the
 * destructor from terminating a process already known to be over.
 */
#include "service_process.h"

#include <windows.h>

#include <filesystem>

#include "test_support.h"

namespace test_support {

namespace {

constexpr UINT kKilledExitCode = 137;

// A handle the child inherits as one of its standard streams.
HANDLE InheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  // The TRUE makes the handle inheritable; CreateProcessA hands on just such handles to the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ServiceProcess::ServiceProcess(std::string directory) : directory_(std::move(directory)) {}

ServiceProcess::~ServiceProcess() {
  if (handle_ == nullptr) return;
  if (!exited_) {
    TerminateProcess(handle_, kKilledExitCode);
    // TerminateProcess returns before the process is gone. The wait lets it release its files,
    // which Windows could otherwise refuse to delete with the directory.
    WaitForSingleObject(handle_, INFINITE);
  }
  CloseHandle(handle_);
}

bool ServiceProcess::Start(const std::string& config, int /*open_files_limit*/) {
  const std::string binary = directory_ + "\\register.exe";
  std::error_code error;
  std::filesystem::copy_file(REGISTER_BINARY_PATH, binary,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  if (!config.empty()) WriteFile(directory_ + "\\register.ini", config);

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
    // Quoted, so a directory with a space in its name does not split the program's own argument.
    std::string command_line = "\"" + binary + "\"";
    started = CreateProcessA(binary.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, directory_.c_str(), &startup, &process) != 0;
    if (started) {
      CloseHandle(process.hThread);
      handle_ = process.hProcess;
      pid_ = static_cast<pid_t>(process.dwProcessId);
    }
  }
  // The child has its own copies now.
  for (const HANDLE handle : {in, out, err}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  return started;
}

int ServiceProcess::WaitForExit(std::chrono::milliseconds deadline) {
  if (handle_ == nullptr) return -1;
  // A deadline of 0 polls; after a timeout the caller may wait again.
  if (WaitForSingleObject(handle_, static_cast<DWORD>(deadline.count())) != WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  if (GetExitCodeProcess(handle_, &code) == 0) return -1;
  exited_ = true;
  // A code above INT_MAX turns negative: 0xC0000005 comes back as -1073741819.
  return static_cast<int>(code);
}

// Whatever the signal number, the process is ended at once; WaitForExit still has to collect the
// exit code.
void ServiceProcess::Signal(int /*signal_number*/) {
  if (handle_ != nullptr && !exited_) TerminateProcess(handle_, kKilledExitCode);
}

}  // namespace test_support
