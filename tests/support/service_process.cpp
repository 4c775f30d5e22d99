/*
 * Prepares a directory with a copy of the service binary and its configuration, then leaves
 * running it to the child process object. StartListening is the usual way in: it builds the
 * configuration, starts the process and waits for its start-up line.
 */
#include "service_process.h"

#include <cstdio>
#include <filesystem>

#include "platform/platform.h"
#include "test_support.h"

namespace test_support {

namespace {

// A file of `directory`, joined with the system's own separator: the
// service finds its configuration from the path it was started as.
std::string FileIn(const std::string& directory, const std::filesystem::path& name) {
  return (std::filesystem::path(directory) / name).string();
}

}  // namespace

ServiceProcess::ServiceProcess(std::string directory) : child_(std::move(directory)) {}

std::string ServiceProcess::ConfigFor(int port, const std::string& extra_lines) {
  // The extra lines follow the port directly, so they belong to the same section unless they open
  // another, and they must bring their own line feeds.
  return "[registration service]\naddr=127.0.0.1\nport=" + std::to_string(port) + "\n" +
         extra_lines;
}

bool ServiceProcess::Start(const std::string& config, int open_files_limit,
                           const std::vector<std::string>& arguments) {
  const std::string binary =
      FileIn(directory(), std::filesystem::path(REGISTER_BINARY_PATH).filename());
  std::error_code error;
  // Overwriting lets a test start the service again in the same directory. The error code makes a
  // failed copy return false instead of throwing.
  std::filesystem::copy_file(REGISTER_BINARY_PATH, binary,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  // An empty config leaves the directory's existing register.ini as it is, so a restart can reuse
  // it.
  if (!config.empty()) WriteFile(FileIn(directory(), "register.ini"), config);
  return child_.Start(binary, arguments, open_files_limit);
}

bool ServiceProcess::StartListening(int port, const std::string& extra_lines) {
  return Start(ConfigFor(port, extra_lines)) && WaitForStdout("server started successfully");
}

std::string ServiceProcess::TodaysLog() const {
  const platform::LocalTime now = platform::LocalNow();
  char name[64];
  // Zero padding keeps the name at fixed width: month 3 and day 5 give 0305. The day is taken at
  // the time of the call, so after midnight this reads the new day's file.
  std::snprintf(name, sizeof(name), "/log/%04d%02d%02d_register.log", now.year, now.month, now.day);
  return ReadFile(directory() + name);
}

}  // namespace test_support
