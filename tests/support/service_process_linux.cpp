/*
 * Runs the service binary as a forked child in its own directory, with its output streams sent to
 * files there. Start records the pid, WaitForExit collects the status and sets exited_, and Signal
 * and the destructor check both before they touch the process.
 */
#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "test_support.h"

namespace test_support {

ServiceProcess::ServiceProcess(std::string directory) : directory_(std::move(directory)) {}

ServiceProcess::~ServiceProcess() {
  // Once the status has been collected the system may give the pid to another process, so it must
  // not be signalled. The waitpid after the kill keeps a zombie from staying behind.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ServiceProcess::Start(const std::string& config, int open_files_limit) {
  const std::string binary = directory_ + "/register";
  std::error_code error;
  std::filesystem::copy_file(REGISTER_BINARY_PATH, binary,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  if (!config.empty()) WriteFile(directory_ + "/register.ini", config);

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Must come before the opens below, whose relative names place the output files in the
    // service's directory.
    if (chdir(directory_.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // The service must see only its own descriptors: counting them is how
    // the tests find leaks, and the descriptor limit is what some exhaust.
    close_range(3, ~0U, 0);
    if (open_files_limit > 0) {
      // Sets the soft and hard limits alike, so an unprivileged service cannot raise its own limit
      // again.
      rlimit limit{static_cast<rlim_t>(open_files_limit), static_cast<rlim_t>(open_files_limit)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // True means only that the fork worked. A failed chdir or exec shows up later as exit code 127,
  // which WaitForExit returns as the raw wait status 32512 (127 * 256).
  return true;
}

int ServiceProcess::WaitForExit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

void ServiceProcess::Signal(int signal_number) {
  if (pid_ > 0 && !exited_) kill(pid_, signal_number);
}

}  // namespace test_support
