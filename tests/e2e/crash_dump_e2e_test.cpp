// The real service under the crash guard: stopped with SIGTERM it leaves one
// dump of itself, with both of its threads, mostly made of holes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/crash/core_file_reader.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::ServiceProcess;
using test_support::TempDir;

// "Far below": the service's untouched connection slots and send buffer
// alone are several times what it writes; a quarter leaves a wide margin.
constexpr long long kMaxDiskShareDivisor = 4;

TEST(CrashDumpE2eTest, SigtermLeavesOneSparseDumpOfTheService) {
  // A sanitizer build claims the fault signals itself and maps terabytes of
  // shadow memory that a whole-process dump would read.
  if (test_support::kAddressSanitized)
    GTEST_SKIP() << "whole-process dumps are left out of sanitizer builds";
  TempDir directory;
  ServiceProcess service(directory.path());
  ASSERT_TRUE(service.StartListening(test_support::FreePort())) << service.Stderr();
  service.Signal(SIGTERM);
  const int status = service.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);

  const std::vector<std::string> dumps = crash_test::DumpFilesIn(directory.path());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = directory.File(dumps[0]);

  struct stat info {};
  ASSERT_EQ(stat(dump.c_str(), &info), 0);
  const long long apparent = info.st_size;
  const long long on_disk = static_cast<long long>(info.st_blocks) * 512;
  EXPECT_LT(on_disk * kMaxDiskShareDivisor, apparent)
      << "apparent " << apparent << " bytes, on disk " << on_disk << " bytes";

  const crash_test::CoreFile core = crash_test::ReadCoreFile(dump);
  ASSERT_TRUE(core.valid);
  ASSERT_TRUE(core.has_crash_note);
  EXPECT_EQ(core.crash_note.reason, 12u);
  EXPECT_EQ(core.crash_note.signal, SIGTERM);
  EXPECT_GE(core.thread_ids.size(), 2u) << "the log writer's thread is missing";

  const std::string gdb =
      crash_test::RunGdb(directory.File("register"), dump, {"bt 40", "info threads"});
  EXPECT_NE(gdb.find("OnSigTerm"), std::string::npos) << gdb;
}

}  // namespace
