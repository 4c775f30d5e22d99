// The Windows crash guard, through a child process per event: each event
// leaves one full-memory dump named "[register]DUMP<17 digits>.dmp" in the
// working directory, recording the event's exception code, and ends the
// process as the guard says.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Four minutes for each child. One still running by then is killed and reported as not ended, so a
// hung child fails its test instead of blocking the run.
constexpr DWORD kChildDeadlineMs = 240000;
constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kExceptionStream = 6;
// ReadDump takes the mere presence of this stream as the sign of a full-memory dump; it does not
// look at the ranges listed inside.
constexpr uint32_t kMemory64ListStream = 9;
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr DWORD kGuardExitCode = 1;
// What abort() exits with under the Microsoft C runtime when nothing intercepts it. It differs
// from kGuardExitCode, so the exit code shows which of the two ended the process.
constexpr DWORD kRuntimeAbortExitCode = 3;

// `ended` stays false when the output file cannot be created, the child cannot be started or the
// deadline passes; exit_code means something only when `ended` is true.
struct ChildRun {
  bool ended = false;
  DWORD exit_code = 0;
  std::string output;
};

// Runs the crash child with `mode` in `directory`, standard output to a file
// there, and waits for it to end.
ChildRun RunChild(const std::string& directory, const std::string& mode) {
  ChildRun run;
  // TRUE makes the file handle inheritable. The child can write through it only because
  // CreateProcessA is also told to inherit handles; both are needed.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::string output_path = directory + "\\output.txt";
  const HANDLE output =
      CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) return run;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  // The quotes keep a path with blanks in one piece, so `mode` arrives as the first argument. The
  // string is not const because CreateProcessA takes a writable command line.
  std::string command_line = std::string("\"") + CRASH_CHILD_PATH + "\" " + mode;
  const bool started = CreateProcessA(CRASH_CHILD_PATH, command_line.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, directory.c_str(), &startup, &process) != 0;
  // The child holds its own inherited copy, so the parent's is closed here, whether or not the
  // start succeeded.
  CloseHandle(output);
  if (!started) return run;
  CloseHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, kChildDeadlineMs) == WAIT_OBJECT_0) {
    run.ended = GetExitCodeProcess(process.hProcess, &run.exit_code) != 0;
  } else {
    // TerminateProcess returns before the process is gone, hence the second wait before the output
    // is read. `ended` stays false, so the forced exit code 1 cannot pass for kGuardExitCode.
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hProcess);
  run.output = test_support::ReadFile(output_path);
  return run;
}

// Looser than the full name pattern, so a misnamed dump is still counted and then fails the
// pattern check. The child's output.txt does not match.
std::vector<std::string> DumpFiles(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.find("DUMP") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Reads past the end give 0, so a truncated dump shows up as missing facts rather than a bad read.
// memcpy copes with offsets that are not aligned.
uint32_t ReadU32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  if (offset + sizeof(value) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// What a dump says about itself: its exception code and whether it holds
// the process's whole memory.
struct DumpFacts {
  bool is_minidump = false;
  bool has_exception = false;
  uint32_t exception_code = 0;
  bool has_full_memory = false;
};

// Header: signature, version, stream count (+8), directory offset (+12).
// Directory entries: type, size, offset (12 bytes). The exception stream:
// thread id, alignment, then the exception record, its code first.
DumpFacts ReadDump(const std::string& path) {
  const std::string bytes = test_support::ReadFile(path);
  DumpFacts facts;
  facts.is_minidump = ReadU32(bytes, 0) == kMinidumpSignature;
  if (!facts.is_minidump) return facts;
  const uint32_t streams = ReadU32(bytes, 8);
  const uint32_t directory = ReadU32(bytes, 12);
  for (uint32_t index = 0; index < streams; ++index) {
    // With the directory at 32, entry 2 starts at 32 + 2 * 12 = 56: its type is at 56 and its
    // stream's offset at 64.
    const size_t entry = directory + static_cast<size_t>(index) * 12;
    const uint32_t type = ReadU32(bytes, entry);
    const uint32_t offset = ReadU32(bytes, entry + 8);
    if (type == kExceptionStream) {
      facts.has_exception = true;
      facts.exception_code = ReadU32(bytes, offset + 8);
    } else if (type == kMemory64ListStream) {
      facts.has_full_memory = true;
    }
  }
  return facts;
}

struct EventCase {
  const char* mode;
  uint32_t exception_code;
  DWORD exit_code;
};

// GoogleTest finds this by overload and prints the mode in failure messages instead of the
// struct's raw bytes.
void PrintTo(const EventCase& row, std::ostream* out) { *out << row.mode; }

class CrashGuardEvent : public testing::TestWithParam<EventCase> {};

TEST_P(CrashGuardEvent, LeavesOneFullMemoryDumpWithItsCode) {
  const EventCase& row = GetParam();
  test_support::TempDir dir;
  const ChildRun run = RunChild(dir.path(), row.mode);
  ASSERT_TRUE(run.ended) << row.mode << ": " << run.output;

  const std::vector<std::string> dumps = DumpFiles(dir.path());
  // Fatal, because the checks below read dumps[0]; a second file fails here too.
  ASSERT_EQ(dumps.size(), 1u) << row.mode << ": " << run.output;
  EXPECT_TRUE(std::regex_match(dumps[0], std::regex("\\[register\\]DUMP\\d{17}\\.dmp")))
      << dumps[0];
  const DumpFacts facts = ReadDump(dir.path() + "\\" + dumps[0]);
  EXPECT_TRUE(facts.is_minidump) << dumps[0];
  EXPECT_TRUE(facts.has_exception) << dumps[0];
  EXPECT_EQ(facts.exception_code, row.exception_code) << row.mode;
  EXPECT_TRUE(facts.has_full_memory) << row.mode << ": not a full-memory dump";
  EXPECT_EQ(run.exit_code, row.exit_code) << row.mode;
}

// The exit code of a process the system ended after the filter's verdict
// is the exception's code.
INSTANTIATE_TEST_SUITE_P(Events, CrashGuardEvent,
                         testing::Values(EventCase{"access-violation", kAccessViolation,
                                                   kAccessViolation},
                                         EventCase{"abort", 7, kGuardExitCode},
                                         EventCase{"allocation", 4, kGuardExitCode},
                                         EventCase{"invalid-parameter", 6, kGuardExitCode},
                                         EventCase{"sigterm", 12, kGuardExitCode},
                                         EventCase{"sigint", 10, kGuardExitCode},
                                         EventCase{"pure-call", 3, kGuardExitCode}),
                         [](const testing::TestParamInfo<EventCase>& info) {
                           std::string name = info.param.mode;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "access-violation" becomes "access_violation".
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// The printed text shows what the child's filter calls returned. The dump shows which filter was
// in force at the fault: had the guard's been replaced, no dump with the access violation's code
// would be expected.
TEST(CrashGuard, ALaterFilterSetterGetsNullAndTheGuardsFilterStays) {
  test_support::TempDir dir;
  const ChildRun run = RunChild(dir.path(), "second-filter");
  ASSERT_TRUE(run.ended) << run.output;
  EXPECT_NE(run.output.find("previous filter null, then null"), std::string::npos) << run.output;
  const std::vector<std::string> dumps = DumpFiles(dir.path());
  ASSERT_EQ(dumps.size(), 1u) << run.output;
  EXPECT_EQ(ReadDump(dir.path() + "\\" + dumps[0]).exception_code, kAccessViolation);
}

TEST(CrashGuard, AfterUninstallAbortLeavesNoDumpAndEndsAsTheRuntimeDoes) {
  test_support::TempDir dir;
  const ChildRun run = RunChild(dir.path(), "uninstalled-abort");
  ASSERT_TRUE(run.ended) << run.output;
  EXPECT_TRUE(DumpFiles(dir.path()).empty()) << run.output;
  EXPECT_EQ(run.exit_code, kRuntimeAbortExitCode) << run.output;
}

}  // namespace
