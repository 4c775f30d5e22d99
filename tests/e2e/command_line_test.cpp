// What the built binaries answer on their command lines: --help and
// --version (-h, -V) print and exit 0, the service without starting
// anything (no log, no folders, no dump); an unknown option is named on
// standard error with the usage and exits 2; the service still ignores any
// argument that is not an option.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::ChildProcess;
using test_support::ExitCode;
using test_support::Lines;
using test_support::ServiceProcess;
using test_support::TempDir;

// Lists bare names one level deep, subdirectories included, so a stray folder shows up just as a
// stray file does. The set makes the result independent of the order in which the directory is
// read.
std::set<std::string> FilesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

struct AnswerCase {
  const char* option;
  std::string out_begins;  // the whole output for --version
  // True compares the entire output; false checks only how it begins, so the rest of the help text
  // can change freely.
  bool whole;
};

TEST(CommandLine, TheServiceAnswersHelpAndVersionWithoutStarting) {
  const std::vector<AnswerCase> cases = {
      {"--version", "register " REGISTER_TEST_VERSION "\n", true},
      {"-V", "register " REGISTER_TEST_VERSION "\n", true},
      {"--help", "usage: register [-h | --help | -V | --version]\n", false},
      {"-h", "usage: register [-h | --help | -V | --version]\n", false},
  };
  for (const AnswerCase& row : cases) {
    SCOPED_TRACE(row.option);
    TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(port), 0, {"extra", row.option}));
    EXPECT_EQ(ExitCode(service.WaitForExit()), 0);
    const std::string out = Lines(service.Stdout());
    if (row.whole)
      EXPECT_EQ(out, row.out_begins);
    else
      EXPECT_EQ(out.rfind(row.out_begins, 0), 0u) << out;
    EXPECT_EQ(service.Stderr(), "");
    const std::string binary = std::filesystem::path(REGISTER_BINARY_PATH).filename().string();
    EXPECT_EQ(FilesIn(dir.path()),
              (std::set<std::string>{binary, "register.ini", "stdout.txt", "stderr.txt"}))
        << "no log, no folders, no dump";
  }
}

TEST(CommandLine, TheServiceStillIgnoresArgumentsThatAreNotOptions) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(port), 0, {"x", "serve"}));
  EXPECT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
}

TEST(CommandLine, TheServiceRefusesAnUnknownOptionWithoutStarting) {
  for (const char* option : {"--frobnicate", "-x", "-", "--helpme"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(port), 0, {"x", option, "--help"}));
    EXPECT_EQ(ExitCode(service.WaitForExit()), 2);
    EXPECT_EQ(service.Stdout(), "");
    const std::string err = Lines(service.Stderr());
    EXPECT_EQ(err.rfind(std::string("register: unknown option ") + option +
                            "\nusage: register [-h | --help | -V | --version]\n",
                        0),
              0u)
        << err;
    const std::string binary = std::filesystem::path(REGISTER_BINARY_PATH).filename().string();
    EXPECT_EQ(FilesIn(dir.path()),
              (std::set<std::string>{binary, "register.ini", "stdout.txt", "stderr.txt"}))
        << "no log, no folders, no dump";
  }
}

// The name is also the word that the tool's version and usage lines must contain.
struct ToolCase {
  const char* name;
  const char* binary;
};

TEST(CommandLine, TheToolsAnswerHelpAndVersionAlike) {
  const std::vector<ToolCase> tools = {
    {"regctl", REGCTL_BINARY_PATH},
#if defined(REGBENCH_BINARY_PATH)
    {"regbench", REGBENCH_BINARY_PATH},
#endif
  };
  for (const ToolCase& tool : tools) {
    for (const char* option : {"--version", "--help"}) {
      SCOPED_TRACE(std::string(tool.name) + " " + option);
      TempDir dir;
      ChildProcess child(dir.path());
      // A failed start ends the whole test, while the EXPECT checks below let the remaining tools
      // and options run.
      ASSERT_TRUE(child.Start(tool.binary, {option}));
      EXPECT_EQ(ExitCode(child.WaitForExit()), 0) << child.Stderr();
      const std::string out = Lines(child.Stdout());
      // For regctl, help must start with "usage: regctl "; rfind from position 0 can match only at
      // the very beginning.
      if (std::string(option) == "--version")
        EXPECT_EQ(out, std::string(tool.name) + " " + REGISTER_TEST_VERSION + "\n");
      else
        EXPECT_EQ(out.rfind(std::string("usage: ") + tool.name + " ", 0), 0u) << out;
      EXPECT_EQ(child.Stderr(), "");
    }
  }
}

}  // namespace
