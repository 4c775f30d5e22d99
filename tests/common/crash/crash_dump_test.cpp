// The crash guard, end to end in a child program: every event leaves one
// dump that gdb can open, and the process ends as the event demands.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core_file_reader.h"
#include "crash/crash_dump.h"
#include "crash_child_process.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

// How the child must end: an exit code, or death by a signal.
struct Ending {
  bool by_signal;
  int value;
};

constexpr Ending kExitCode1{false, 1};
constexpr Ending KilledBy(int signal_number) { return Ending{true, signal_number}; }

std::string Describe(int status) {
  if (status == -1) return "still running at the deadline";
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

::testing::AssertionResult EndedAs(int status, Ending expected) {
  const bool ended = status != -1;
  const bool matched = expected.by_signal
                           ? ended && WIFSIGNALED(status) && WTERMSIG(status) == expected.value
                           : ended && WIFEXITED(status) && WEXITSTATUS(status) == expected.value;
  if (matched) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the child ended with " << Describe(status);
}

// The date in a dump name is the local date at the time of writing.
bool NamedForToday(const std::string& name) {
  const platform::LocalTime now = platform::LocalNow();
  char today[16];
  std::snprintf(today, sizeof(today), "%04d%02d%02d", now.year, now.month, now.day);
  return name.compare(std::strlen("[register]DUMP"), 8, today) == 0;
}

struct EventCase {
  const char* label;
  const char* mode;
  // Sent once the child says it is ready; 0 when the child ends by itself.
  int send_signal;
  std::uint32_t reason;
  int note_signal;
  Ending ending;
  // A function of the child's that the failing thread's backtrace must name.
  const char* frame;
  // Whether the event happens on the child's main thread, whose id is the
  // pid, or on a thread of its own.
  bool on_main_thread = true;
};

std::ostream& operator<<(std::ostream& out, const EventCase& row) { return out << row.label; }

const EventCase kEventCases[] = {
    {"null_write", "fault", 0, 0, SIGSEGV, KilledBy(SIGSEGV), "WriteThroughNull"},
    {"stack_overflow", "stack-overflow", 0, 0, SIGSEGV, KilledBy(SIGSEGV), "Recurse"},
    {"stack_overflow_on_another_thread", "thread-stack-overflow", 0, 0, SIGSEGV, KilledBy(SIGSEGV),
     "Recurse", false},
    {"abort", "abort", 0, CRASH_SIGABRT, SIGABRT, kExitCode1, "CallAbort"},
    {"sigint", "sigint", SIGINT, CRASH_SIGINT, SIGINT, kExitCode1, "WaitForSignal"},
    {"sigterm", "sigterm", SIGTERM, CRASH_SIGTERM, SIGTERM, kExitCode1, "WaitForSignal"},
    {"allocation_failure", "new-failure", 0, CRASH_NEW_FAILURE, 0, kExitCode1, "AllocateTooMuch"},
    {"pure_virtual_call", "pure-call", 0, CRASH_PURE_CALL, 0, kExitCode1, "CallPureVirtual"},
    {"invalid_parameter", "invalid-parameter", 0, CRASH_INVALID_PARAMETER, 0, kExitCode1,
     "PassInvalidParameter"},
};

class CrashEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(CrashEventTest, LeavesOneDumpThatGdbOpensAndEndsTheProcess) {
  const EventCase& row = GetParam();
  test_support::TempDir directory;
  test_support::ChildProcess child(directory.path());
  ASSERT_TRUE(child.Start(crash_test::CrashChildPath(), {row.mode}));
  if (row.send_signal != 0) {
    ASSERT_TRUE(child.WaitForStdout("ready")) << child.Stderr();
    child.Signal(row.send_signal);
  }
  ASSERT_TRUE(EndedAs(child.WaitForExit(), row.ending)) << child.Stderr();

  const std::vector<std::string> dumps = crash_test::DumpFilesIn(directory.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(NamedForToday(dumps[0])) << dumps[0];
  const std::string dump = directory.File(dumps[0]);

  const crash_test::CoreFile core = crash_test::ReadCoreFile(dump);
  ASSERT_TRUE(core.valid);
  ASSERT_TRUE(core.has_crash_note);
  EXPECT_EQ(core.crash_note.reason, row.reason);
  EXPECT_EQ(core.crash_note.signal, row.note_signal);
  EXPECT_NE(core.crash_note.address, 0u);
  // The failing thread must come first so that a debugger starts there.
  ASSERT_FALSE(core.thread_ids.empty());
  EXPECT_EQ(core.thread_ids[0], core.crash_note.thread_id);
  EXPECT_EQ(core.crash_note.thread_id == child.pid(), row.on_main_thread);
  EXPECT_GE(core.crash_note.threads_listed, row.on_main_thread ? 2 : 3);
  EXPECT_EQ(core.signal_info_signal, row.note_signal);
  EXPECT_GT(core.memory_areas, 0);

  const std::string gdb =
      crash_test::RunGdb(crash_test::CrashChildPath(), dump,
                         {"bt 40", "echo <threads>\\n", "info threads", "thread apply all bt 40"});
  const size_t threads_at = gdb.find("<threads>");
  ASSERT_NE(threads_at, std::string::npos) << gdb;
  const std::string first_backtrace = gdb.substr(0, threads_at);
  const std::string all_threads = gdb.substr(threads_at);
  EXPECT_NE(first_backtrace.find(row.frame), std::string::npos) << gdb;

  if (core.crash_note.threads_recorded == core.crash_note.threads_listed) {
    EXPECT_EQ(static_cast<int>(core.thread_ids.size()), core.crash_note.threads_listed);
    EXPECT_NE(all_threads.find("WriterLikeLoop"), std::string::npos) << gdb;
  } else {
    std::cout << "[ case   ] " << row.label << ": only " << core.crash_note.threads_recorded
              << " of " << core.crash_note.threads_listed
              << " threads could be stopped; the dump holds the failing thread and those\n";
    EXPECT_EQ(static_cast<int>(core.thread_ids.size()), core.crash_note.threads_recorded);
  }
}

INSTANTIATE_TEST_SUITE_P(Events, CrashEventTest, ::testing::ValuesIn(kEventCases),
                         [](const ::testing::TestParamInfo<EventCase>& info) {
                           return std::string(info.param.label);
                         });

// Every C library entry point that sets a disposition, tried on SIGSEGV
// after installation: each must report no handler and leave the route.
const char* const kResetEntryPoints[] = {"sigaction",     "__sigaction", "signal",
                                         "ssignal",       "bsd_signal",  "sysv_signal",
                                         "__sysv_signal", "sigset",      "sigignore"};

class FaultRouteResetTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultRouteResetTest, ChangesNothingAndReportsNoHandler) {
  test_support::TempDir directory;
  test_support::ChildProcess child(directory.path());
  ASSERT_TRUE(child.Start(crash_test::CrashChildPath(), {"replaced-by", GetParam()}));
  EXPECT_TRUE(EndedAs(child.WaitForExit(), KilledBy(SIGSEGV))) << child.Stderr();
  EXPECT_NE(child.Stdout().find("previous=default"), std::string::npos) << child.Stdout();
  const std::vector<std::string> dumps = crash_test::DumpFilesIn(directory.path());
  ASSERT_EQ(dumps.size(), 1u);
  const crash_test::CoreFile core = crash_test::ReadCoreFile(directory.File(dumps[0]));
  ASSERT_TRUE(core.has_crash_note);
  EXPECT_EQ(core.crash_note.signal, SIGSEGV);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, FaultRouteResetTest, ::testing::ValuesIn(kResetEntryPoints),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST(CrashGuardTest, FaultWhileAnotherHandlerDumpsWritesNoSecondDump) {
  test_support::TempDir directory;
  test_support::ChildProcess child(directory.path());
  ASSERT_TRUE(child.Start(crash_test::CrashChildPath(), {"fault-during-dump"}));
  // The abort's handler ends the process with 1 while the faulting thread
  // still waits for the lock; a fault that got through would end it with
  // SIGSEGV or leave a second file.
  ASSERT_TRUE(EndedAs(child.WaitForExit(), kExitCode1));
  EXPECT_NE(child.Stderr().find("second thread faulting"), std::string::npos)
      << "the second thread never reached its fault";
  const std::vector<std::string> dumps = crash_test::DumpFilesIn(directory.path());
  ASSERT_EQ(dumps.size(), 1u);
  const crash_test::CoreFile core = crash_test::ReadCoreFile(directory.File(dumps[0]));
  ASSERT_TRUE(core.has_crash_note);
  EXPECT_EQ(core.crash_note.reason, static_cast<std::uint32_t>(CRASH_SIGABRT));
  // The faulting thread blocked the signal that stops threads for a dump, so
  // the dump says it holds fewer threads than the process had.
  EXPECT_LT(core.crash_note.threads_recorded, core.crash_note.threads_listed);
}

TEST(CrashGuardTest, TwoThreadsFaultingTogetherLeaveOneDump) {
  test_support::TempDir directory;
  test_support::ChildProcess child(directory.path());
  ASSERT_TRUE(child.Start(crash_test::CrashChildPath(), {"two-faults"}));
  ASSERT_TRUE(EndedAs(child.WaitForExit(), KilledBy(SIGSEGV)));
  const std::vector<std::string> dumps = crash_test::DumpFilesIn(directory.path());
  ASSERT_EQ(dumps.size(), 1u);
  const crash_test::CoreFile core = crash_test::ReadCoreFile(directory.File(dumps[0]));
  ASSERT_TRUE(core.has_crash_note);
  EXPECT_EQ(core.crash_note.signal, SIGSEGV);
  EXPECT_NE(core.crash_note.thread_id, child.pid()) << "the main thread did not fault";
}

struct UninstalledCase {
  const char* label;
  const char* mode;
  int send_signal;
  Ending ending;
};

std::ostream& operator<<(std::ostream& out, const UninstalledCase& row) { return out << row.label; }

// After Uninstall every event ends the process as it would without a guard.
const UninstalledCase kUninstalledCases[] = {
    {"sigterm_kills", "sigterm", SIGTERM, KilledBy(SIGTERM)},
    {"sigint_kills", "sigint", SIGINT, KilledBy(SIGINT)},
    {"fault_kills", "fault", 0, KilledBy(SIGSEGV)},
    {"abort_aborts", "abort", 0, KilledBy(SIGABRT)},
    {"allocation_failure_throws", "new-failure", 0, KilledBy(SIGABRT)},
    {"pure_virtual_call_terminates", "pure-call", 0, KilledBy(SIGABRT)},
    {"invalid_parameter_aborts", "invalid-parameter", 0, KilledBy(SIGABRT)},
};

class UninstalledGuardTest : public ::testing::TestWithParam<UninstalledCase> {};

TEST_P(UninstalledGuardTest, EndsAsByDefaultWithoutADump) {
  const UninstalledCase& row = GetParam();
  test_support::TempDir directory;
  test_support::ChildProcess child(directory.path());
  ASSERT_TRUE(child.Start(crash_test::CrashChildPath(), {row.mode, "uninstalled"}));
  if (row.send_signal != 0) {
    ASSERT_TRUE(child.WaitForStdout("ready")) << child.Stderr();
    child.Signal(row.send_signal);
  }
  EXPECT_TRUE(EndedAs(child.WaitForExit(), row.ending)) << child.Stderr();
  EXPECT_TRUE(crash_test::DumpFilesIn(directory.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Events, UninstalledGuardTest, ::testing::ValuesIn(kUninstalledCases),
                         [](const ::testing::TestParamInfo<UninstalledCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
