// The command-line convention the tools share, on the built binaries: -h
// and --help, -V and --version (and regctl's `version` command) print and
// exit 0; a command line either tool does not understand exits 2 with one
// line on standard error naming what is wrong, and nothing on standard
// output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

using test_support::ChildProcess;
using test_support::ExitCode;
using test_support::Lines;
using test_support::TempDir;

// The -1 stays when the binary could not be started, so such a run fails a check for exit code 0
// as well as one for 2.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Each run gets its own temporary directory. It is declared before the child, so C++ destroys the
// child first and the directory last. The output is collected only after the exit, and passes
// through Lines so the expected texts can be written with a plain \n.
ToolRun RunTool(const char* binary, const std::vector<std::string>& args) {
  TempDir dir;
  ChildProcess child(dir.path());
  // A failed start is returned as a result, so its text shows up in the failure message of callers
  // that print err.
  if (!child.Start(binary, args)) return ToolRun{-1, "", "not started"};
  const int status = child.WaitForExit();
  return ToolRun{ExitCode(status), Lines(child.Stdout()), Lines(child.Stderr())};
}

// The name is also what the expected usage and version lines begin with, so it must match what the
// tool prints about itself.
struct ToolCase {
  const char* name;
  const char* binary;
};

// The list depends on the build: regbench is in it only where its path is defined, and the tests
// take their tools from here.
std::vector<ToolCase> Tools() {
  return {
    {"regctl", REGCTL_BINARY_PATH},
#if defined(REGBENCH_BINARY_PATH)
        {"regbench", REGBENCH_BINARY_PATH},
#endif
  };
}

TEST(ToolCommandLine, ShortAndLongHelpAndVersionAnswerAlike) {
  for (const ToolCase& tool : Tools()) {
    const std::string version = std::string(tool.name) + " " + REGISTER_TEST_VERSION + "\n";
    const ToolRun help = RunTool(tool.binary, {"--help"});
    ASSERT_EQ(help.exit_code, 0) << tool.name;
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test; the rest of the help text is left open.
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + tool.name + " ", 0), 0u) << help.out;
    struct Row {
      std::vector<std::string> args;
      std::string out;
    };
    // The short form is held against what --help just printed, so rewording the help needs no
    // change here.
    std::vector<Row> rows = {{{"-h"}, help.out}, {{"-V"}, version}, {{"--version"}, version}};
    // Only regctl takes commands; to regbench a bare word is an unexpected argument and exits 2.
    if (std::string(tool.name) == "regctl") rows.push_back({{"version"}, version});
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(tool.name) + " " + row.args[0]);
      const ToolRun run = RunTool(tool.binary, row.args);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, row.out);
      EXPECT_EQ(run.err, "");
    }
  }
}

// The tool is looked up by name in Tools(); err is the complete text expected on standard error,
// so an extra line fails the case.
struct UsageCase {
  const char* tool;
  std::vector<std::string> args;
  std::string err;
};

TEST(ToolCommandLine, UsageErrorsExitTwoNamingWhatIsWrong) {
  // An unknown option written as --foo=1 is reported without its value, as --foo. The regbench
  // messages end in a pointer to --help, the regctl ones do not.
  const std::vector<UsageCase> cases = {
      {"regctl", {"--foo"}, "regctl: unknown option --foo\n"},
      {"regctl", {"list", "--foo=1"}, "regctl: unknown option --foo\n"},
      {"regctl",
       {"frob"},
       "regctl: unknown command frob: use set, get, show, list, del, stats, "
       "watch or version\n"},
      {"regctl",
       {"get", "z", "--timeout", "0"},
       "regctl: --timeout must be seconds above 0 and at most 3600, not '0'\n"},
      {"regctl", {"list", "-o", "yaml"}, "regctl: -o must be json or table, not 'yaml'\n"},
      {"regbench", {"--foo"}, "regbench: unknown option --foo (see --help)\n"},
      {"regbench", {"--foo=1"}, "regbench: unknown option --foo (see --help)\n"},
      {"regbench", {"-x"}, "regbench: unknown option -x (see --help)\n"},
      {"regbench", {"--port"}, "regbench: option --port needs a value (see --help)\n"},
      {"regbench", {"--json=yes"}, "regbench: --json takes no value (see --help)\n"},
      {"regbench",
       {"--conns", "0"},
       "regbench: --conns 0: expected an integer from 1 to 100000 (see --help)\n"},
      {"regbench", {"extra"}, "regbench: unexpected argument 'extra' (see --help)\n"},
  };
  for (const UsageCase& row : cases) {
    const char* binary = nullptr;
    for (const ToolCase& tool : Tools())
      if (std::string(tool.name) == row.tool) binary = tool.binary;
    if (binary == nullptr) continue;  // a tool this platform does not build
    // Two rows start with "list" and share this trace; the expected error text tells them apart.
    SCOPED_TRACE(std::string(row.tool) + " " + row.args[0]);
    const ToolRun run = RunTool(binary, row.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

#if defined(REGCTL_COMPLETION_PATH)
// What bash offers for a command line ending in `words`, sorted, one space
// apart: the completion function run by bash itself, as the shell runs it
// on Tab.
std::string Offered(const std::string& words) {
  // The words are pasted in unquoted, so bash itself splits them: "regctl ''" becomes two words,
  // the second empty, and COMP_CWORD is 2 - 1 = 1, the word being completed. Both variables must
  // be set before _regctl runs, and COMPREPLY read after it.
  const std::string script = std::string("source '") + REGCTL_COMPLETION_PATH + "'; COMP_WORDS=(" +
                             words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _regctl; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
  const ToolRun run = RunTool("/bin/bash", {"-c", script});
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // tr leaves a space after the last word, as in "json table ". With no offers printf still prints
  // one empty line, which arrives as a lone space and is trimmed to the empty string.
  std::string offered = run.out;
  while (!offered.empty() && (offered.back() == ' ' || offered.back() == '\n')) offered.pop_back();
  return offered;
}

TEST(ToolCommandLine, BashCompletesRegctlsCommandsOptionsAndOutputs) {
  struct Row {
    const char* words;
    std::string offered;
  };
  // The last word is the one completed, and '' stands for Tab pressed after a space. The options
  // offered depend on the command: --since comes with watch, --endpoints with get.
  const Row rows[] = {
      {"regctl ''", "del get list set show stats version watch"},
      {"regctl s", "set show stats"},
      {"regctl list --s", "--state"},
      {"regctl watch --",
       "--admin --help --json --output --prefix --since --timeout --token "
       "--version"},
      {"regctl get z --", "--endpoints --help --host --json --output --port --timeout --version"},
      {"regctl stats -o ''", "json table"},
      {"regctl --output j", "json"},
      {"regctl --port ''", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    EXPECT_EQ(Offered(row.words), row.offered);
  }
}
#endif

}  // namespace
