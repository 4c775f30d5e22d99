#include "crash_child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "test_support.h"

namespace crash_test {

std::string CrashChildPath() { return CRASH_CHILD_PATH; }

CrashChildProcess::CrashChildProcess(std::string directory) : directory_(std::move(directory)) {}

CrashChildProcess::~CrashChildProcess() {
  if (pid_ <= 0 || exited_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool CrashChildProcess::Start(const std::string& program,
                              const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string out_path = directory_ + "/stdout.txt";
  const std::string err_path = directory_ + "/stderr.txt";
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(directory_.c_str()) != 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return true;
}

bool CrashChildProcess::WaitForStdout(const std::string& text,
                                      std::chrono::milliseconds deadline) {
  return test_support::PumpUntil([] {},
                                 [&] { return Stdout().find(text) != std::string::npos; },
                                 deadline);
}

int CrashChildProcess::WaitForExit(std::chrono::milliseconds deadline) {
  int status = -1;
  test_support::PumpUntil(
      [] {},
      [&] {
        if (exited_) return true;
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        exited_ = true;
        status = raw;
        return true;
      },
      deadline);
  return status;
}

void CrashChildProcess::Signal(int signal_number) {
  if (pid_ > 0 && !exited_) kill(pid_, signal_number);
}

std::string CrashChildProcess::Stdout() const {
  return test_support::ReadFile(directory_ + "/stdout.txt");
}

std::string CrashChildProcess::Stderr() const {
  return test_support::ReadFile(directory_ + "/stderr.txt");
}

}  // namespace crash_test
