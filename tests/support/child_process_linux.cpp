#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

namespace {

constexpr int kSetUpFailed = 126;
constexpr int kExecFailed = 127;

// Everything the child needs, built before the fork: after it, a child of
// a threaded test may not allocate.
struct ChildPlan {
  std::vector<std::string> words;
  std::vector<char*> argv;
  std::string directory;
  std::string out_path;
  std::string err_path;
  int open_files_limit = 0;
};

[[noreturn]] void BecomeChild(const ChildPlan& plan) {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(plan.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(plan.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0 || chdir(plan.directory.c_str()) != 0) _exit(kSetUpFailed);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  // The child must see only its own descriptors: counting them is how the
  // service's tests find leaks, and the descriptor limit is what some
  // exhaust.
  close_range(3, ~0U, 0);
  if (plan.open_files_limit > 0) {
    const rlim_t limit = static_cast<rlim_t>(plan.open_files_limit);
    const rlimit both{limit, limit};
    setrlimit(RLIMIT_NOFILE, &both);
  }
  execv(plan.argv[0], plan.argv.data());
  _exit(kExecFailed);
}

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage, so C++
// cannot link against it; the system call itself is the same.
int OpenPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int MillisecondsLeft(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Whether the child behind `pid_fd` ends before `until`: the pidfd turns
// readable when it does, so nothing polls on a timer.
bool EndsBefore(int pid_fd, std::chrono::steady_clock::time_point until) {
  pollfd ended{pid_fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&ended, 1, MillisecondsLeft(until));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

ChildProcess::ChildProcess(std::string directory) : directory_(std::move(directory)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         int open_files_limit) {
  ChildPlan plan;
  plan.words.push_back(program);
  plan.words.insert(plan.words.end(), arguments.begin(), arguments.end());
  for (std::string& word : plan.words) plan.argv.push_back(word.data());
  plan.argv.push_back(nullptr);
  plan.directory = directory_;
  plan.out_path = directory_ + "/stdout.txt";
  plan.err_path = directory_ + "/stderr.txt";
  plan.open_files_limit = open_files_limit;

  pid_ = fork();
  if (pid_ == 0) BecomeChild(plan);
  if (pid_ < 0) return false;
  // Opened at once, while the test is sure to have a descriptor to spare.
  handle_ = OpenPidFd(pid_);
  return handle_ >= 0;
}

int ChildProcess::WaitForExit(std::chrono::milliseconds deadline) {
  if (exited_) return status_;
  if (handle_ < 0 ||
      !EndsBefore(static_cast<int>(handle_), std::chrono::steady_clock::now() + deadline))
    return -1;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return -1;
  exited_ = true;
  status_ = status;
  return status_;
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0 && !exited_) kill(pid_, signal_number);
}

void ChildProcess::Kill() { Signal(SIGKILL); }

bool ChildProcess::Interrupt() {
  if (pid_ <= 0 || exited_) return false;
  Signal(SIGINT);
  return true;
}

int ExitCode(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace test_support
