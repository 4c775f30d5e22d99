#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "log/file_log_sink.h"
#include "log/files_manage.h"
#include "log/log.h"
#include "test_support.h"

namespace {

// The process's own writer, its sink and its destruction at exit, run for
// real in a forked child that works in its own directory. This file holds
// no other test, so the child's writer is created there, fresh.
TEST(FileLogSinkAtExit, LinesQueuedBeforeExitAreAllWritten) {
  test_support::TempDir dir;
  constexpr int kLines = 2000;
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) std::_Exit(2);
        CFilesManage* writer = CFilesManage::GetInstance();
        platform::MakeDirectory("./log");
        writer->SetName("register");
        writer->StartWriterThread();
        g_log_callback = FileLogSink;
        for (int i = 0; i < kLines; ++i) LOG_INFO("Test::Exit", "line %d", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // A run across midnight may have used two files; their names sort by date.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/log"))
    files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::string content;
  for (const auto& file : files) {
    EXPECT_TRUE(std::regex_search(file, std::regex(R"(/log/\d{8}_register\.log$)"))) << file;
    content += test_support::ReadFile(file);
  }
  const std::regex line_pattern(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] INFO, \(Test::Exit\) line (\d+) )"
      R"(file_log_sink_exit_test\.cpp:\d+)");
  size_t start = 0;
  for (int i = 0; i < kLines; ++i) {
    const size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "line " << i << " missing";
    const std::string line = content.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
    ASSERT_EQ(match[1].str(), std::to_string(i)) << "lines out of order";
    start = end + 2;
  }
  EXPECT_EQ(start, content.size()) << "nothing follows the last line";
}

}  // namespace
