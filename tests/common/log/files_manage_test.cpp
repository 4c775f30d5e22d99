/*
 * Checks how a writer turns queued records into day log files, cache object files and an order
 * file under one root directory. Tests queue records through the writer or push them straight into
 * its queue, then Drain swaps the queue's buffers and processes the filled one on the test's own
 * thread, so the files can be read back at once. A clock value and a temporary console stream,
 * both held by the fixture, steer the file names and catch the failure messages. Tests that start
 * the writer thread leave out Drain, because that thread then does the swapping and processing.
 */
#include "log/files_manage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/file_log_sink.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

// A writer rooted in a fresh directory holding "log" and "cache_obj", with
// a clock the test sets and a console the test reads. No thread is started
// unless a test starts one; otherwise Drain() performs the records here.
class WriterTest : public ::testing::Test {
 protected:
  // The console is an unnamed temporary file that disappears when it is closed. Both folders exist
  // before the writer does; some tests remove them again to make an open fail.
  WriterTest() : console_(std::tmpfile()) {
    fs::create_directory(Root() + "/log");
    fs::create_directory(Root() + "/cache_obj");
    Rebuild();
  }
  ~WriterTest() override {
    // The writer was given the console stream, so it must be gone before the stream is closed.
    writer_.reset();
    std::fclose(console_);
  }

  void Rebuild() {
    // The old writer ends before a new one starts on the same directory, and the date it had
    // stored goes with it.
    writer_.reset();
    FileWriterSetup setup;
    setup.root_dir = Root();
    // The lambda captures the fixture, not a date, so a later SetDate changes what the existing
    // writer reads for its next record.
    setup.clock = [this] { return now_; };
    setup.console = console_;
    writer_ = std::make_unique<CFilesManage>(std::move(setup));
    writer_->SetName("register");
  }

  const std::string& Root() const { return dir_.path(); }
  std::string LogFile(const char* yyyymmdd) const {
    return Root() + "/log/" + yyyymmdd + "_register.log";
  }
  std::set<std::string> LogFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Root() + "/log"))
      names.insert(entry.path().filename().string());
    return names;
  }

  void SetDate(int year, int month, int day) { now_ = {year, month, day, 12, 0, 0, 0}; }
  // A failed ASSERT_TRUE returns from Log only: the test is marked as failed but runs on.
  void Log(const std::string& text) { ASSERT_TRUE(QueueLogLine(writer_.get(), text.c_str())); }
  void Drain() { writer_->ProcessRecords(writer_->queue()->Swap()); }

  std::string Console() {
    // Switching the stream from writing to reading needs the flush and the rewind. Reading on to
    // the end of the file then lets the writer print again, after the old text, so each call
    // returns everything printed since the fixture was made.
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char chunk[512];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), console_)) > 0) text.append(chunk, got);
    return text;
  }

  test_support::TempDir dir_;
  platform::LocalTime now_{2020, 8, 19, 12, 0, 0, 0};
  std::FILE* console_;
  std::unique_ptr<CFilesManage> writer_;
};

// Splits a log file into its lines without their stamps; a line without a
// well-formed stamp or CR LF comes back as "<torn: ...>".
std::vector<std::string> Messages(const std::string& content) {
  // The dot matches neither CR nor LF, so a lone one of either inside a line also makes it count
  // as torn.
  static const std::regex kLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*))");
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    std::smatch match;
    messages.push_back(std::regex_match(line, match, kLine) ? match[1].str()
                                                            : "<torn: " + line + ">");
    // Steps over the CR LF. After a last line without one, start lands past the end and the loop
    // stops.
    start = end + 2;
  }
  return messages;
}

TEST_F(WriterTest, LogRecordsAreAppendedToTheDaysFileAsQueued) {
  test_support::WriteFile(LogFile("20200819"), "earlier\r\n");
  Log("INFO, (A::B) first a.cpp:1");
  Log("");
  Drain();
  const std::string content = ReadFile(LogFile("20200819"));
  ASSERT_EQ(content.compare(0, 9, "earlier\r\n"), 0) << "mode is append";
  EXPECT_EQ(Messages(content.substr(9)),
            (std::vector<std::string>{"INFO, (A::B) first a.cpp:1", ""}));
  // Nine bytes were there before; each stamp with its brackets and the space after it takes 26,
  // the first text happens to take 26 too, and each line ends in two more. The empty text still
  // yields a full 28-byte line.
  EXPECT_EQ(content.size(), 9 + 26 + 26 + 2 + 26 + 2) << "CR LF kept, nothing added";
  EXPECT_EQ(Console(), "");
}

// The writer compares only day and month with the date it stored, so 19 August 2021 after 19
// August 2020 still goes to 20200819, while any change of day or month, even backwards, takes the
// whole new date.
TEST_F(WriterTest, FileNameFollowsTheWritersDate) {
  struct Step {
    int year, month, day;
    const char* file;
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
  } kCases[] = {
      {"first record takes the clock's date", {{2020, 8, 19, "20200819"}}},
      {"same day and month keep the stored year",
       {{2020, 8, 19, "20200819"}, {2021, 8, 19, "20200819"}}},
      {"a new day opens a new file", {{2020, 8, 19, "20200819"}, {2020, 8, 20, "20200820"}}},
      {"same day number in a new month opens a new file",
       {{2020, 8, 19, "20200819"}, {2020, 9, 19, "20200919"}}},
      {"back to an earlier day", {{2020, 8, 20, "20200820"}, {2020, 8, 19, "20200819"}}},
      {"year end", {{2020, 12, 31, "20201231"}, {2021, 1, 1, "20210101"}}},
  };
  for (const auto& row : kCases) {
    // Each row starts with an empty folder and a new writer, so neither files nor a stored date
    // carry over from the row before.
    fs::remove_all(Root() + "/log");
    fs::create_directory(Root() + "/log");
    Rebuild();
    std::set<std::string> expected_files;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      SetDate(step.year, step.month, step.day);
      const std::string text = "step " + std::to_string(i);
      Log(text);
      Drain();
      const std::vector<std::string> in_file = Messages(ReadFile(LogFile(step.file)));
      EXPECT_FALSE(in_file.empty() || in_file.back() != text) << row.label << ", " << text;
      expected_files.insert(std::string(step.file) + "_register.log");
    }
    EXPECT_EQ(LogFiles(), expected_files) << row.label;
  }
}

// The stamp is fixed when the line is formatted, but the file is chosen from the clock when the
// record is processed, so a line may sit in the file of the following day.
TEST_F(WriterTest, LineStampedBeforeMidnightGoesToTheDayItIsWritten) {
  char line[kStampedLineBytes];
  const size_t length = FormatStampedLine({2020, 8, 19, 23, 59, 59, 999}, "late", line);
  // The length pushed counts the terminating zero, which must not reach the file: the comparison
  // below is exact.
  writer_->queue()->Push(FILE_MSG_LOG, 0, line, length + 1);
  SetDate(2020, 8, 20);
  Drain();
  EXPECT_EQ(ReadFile(LogFile("20200820")), "[2020-08-19 23:59:59.999] late\r\n");
  EXPECT_EQ(LogFiles(), std::set<std::string>{"20200820_register.log"});
}

// Every record tries the open again, so two lost lines give two messages, and the first record
// after the folder returns is written without a restart.
TEST_F(WriterTest, MissingLogFolderLosesEachRecordUntilItIsBack) {
  fs::remove_all(Root() + "/log");
  Log("lost 1");
  Log("lost 2");
  Drain();
  const std::string failure = "The file " + LogFile("20200819") + " was not opened\n";
  EXPECT_EQ(Console(), failure + failure);

  fs::create_directory(Root() + "/log");
  Log("kept");
  Drain();
  EXPECT_EQ(Messages(ReadFile(LogFile("20200819"))), std::vector<std::string>{"kept"});
  EXPECT_EQ(Console(), failure + failure) << "no message once writing works";
}

// The stored date can't be read directly, so the test infers it from the file name chosen a year
// later, using the rule that an equal day and month keep the stored year.
TEST_F(WriterTest, FailedOpenKeepsTheStoredDate) {
  Log("on the 19th");
  Drain();
  fs::remove_all(Root() + "/log");
  SetDate(2020, 8, 20);
  Log("lost on the 20th");
  Drain();
  EXPECT_EQ(Console(), "The file " + LogFile("20200820") + " was not opened\n");

  // Had the failed record stored its date, 19 August would no longer match
  // and the next year's name would be used.
  fs::create_directory(Root() + "/log");
  SetDate(2021, 8, 19);
  Log("a year on");
  Drain();
  EXPECT_EQ(LogFiles(), std::set<std::string>{"20200819_register.log"});
}

TEST_F(WriterTest, CacheObjectSaveReplacesTheWholeFile) {
  const std::string path = Root() + "/cache_obj/7/player.dat";
  // The first text is the longer one, so a save that overwrote without truncating would leave its
  // tail behind "second".
  ASSERT_TRUE(writer_->QueueCacheObj(CACHE_OBJ_SAVE, 7, "player.dat", "first, longer content"));
  Drain();
  EXPECT_EQ(ReadFile(path), "first, longer content");
  ASSERT_TRUE(writer_->QueueCacheObj(CACHE_OBJ_SAVE, 7, "player.dat", "second"));
  Drain();
  EXPECT_EQ(ReadFile(path), "second");

  // The number becomes a folder name as it stands, minus sign included, and the writer makes that
  // folder itself.
  ASSERT_TRUE(writer_->QueueCacheObj(CACHE_OBJ_SAVE, -3, "neg", "n"));
  Drain();
  EXPECT_EQ(ReadFile(Root() + "/cache_obj/-3/neg"), "n");
  EXPECT_EQ(Console(), "");
}

// Records are processed in the order queued, so the delete finds the file saved just before it.
// The delete leaves the emptied folder 7 in place, and neither a delete for 8 nor a type that
// cache objects don't use creates a folder.
TEST_F(WriterTest, CacheObjectDeleteAndOtherTypes) {
  const std::string path = Root() + "/cache_obj/7/gone";
  writer_->QueueCacheObj(CACHE_OBJ_SAVE, 7, "gone", "x");
  writer_->QueueCacheObj(CACHE_OBJ_DELETE, 7, "gone", "");
  writer_->QueueCacheObj(CACHE_OBJ_DELETE, 8, "never-there", "");
  writer_->QueueCacheObj(ORDER_ID_SAVE, 9, "other-type", "ignored");
  Drain();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(Root() + "/cache_obj/7"));
  EXPECT_FALSE(fs::exists(Root() + "/cache_obj/8"));
  EXPECT_FALSE(fs::exists(Root() + "/cache_obj/9"));
  EXPECT_EQ(Console(), "") << "a delete of a missing file prints nothing";
}

// Only the numbered folder is made on demand. With cache_obj itself gone the save fails, and the
// parent is not recreated.
TEST_F(WriterTest, CacheObjectSaveWithoutItsParentFolderPrintsThePath) {
  fs::remove_all(Root() + "/cache_obj");
  writer_->QueueCacheObj(CACHE_OBJ_SAVE, 4, "obj", "text");
  Drain();
  EXPECT_EQ(Console(), "The file " + Root() + "/cache_obj/4/obj was not opened\n");
  EXPECT_FALSE(fs::exists(Root() + "/cache_obj"));
}

// The fixture makes no order_id folder, so the writer has to provide it. The second id is shorter
// than the first to show that nothing of the old one remains.
TEST_F(WriterTest, OrderIdSaveReplacesOrderFileAndOtherTypesDoNothing) {
  const std::string path = Root() + "/order_id/Order.file";
  writer_->QueueOrderId(CACHE_OBJ_SAVE, "wrong type");
  Drain();
  EXPECT_FALSE(fs::exists(path));

  writer_->QueueOrderId(ORDER_ID_SAVE, "1000200");
  Drain();
  EXPECT_EQ(ReadFile(path), "1000200");
  writer_->QueueOrderId(ORDER_ID_SAVE, "31");
  Drain();
  EXPECT_EQ(ReadFile(path), "31");
  EXPECT_EQ(Console(), "");
}

// The message names the type, 5, and not the kind, 7, and has no line end. The record's length
// still lets the walk step over it to the next one.
TEST_F(WriterTest, UnknownKindPrintsItsTypeAndTheWalkGoesOn) {
  writer_->queue()->Push(7, 5, "?", 2);
  Log("after the unknown record");
  Drain();
  EXPECT_EQ(Console(), "CFilesManage::ProcessMsg error type: 5");
  EXPECT_EQ(Messages(ReadFile(LogFile("20200819"))),
            std::vector<std::string>{"after the unknown record"});
}

// The trailing record carries a log line header, so a walk that went on would append its x bytes
// to the file. In the second row 16 + 39 bytes are counted as used, one fewer than the 56 the
// record needs.
TEST_F(WriterTest, WalkStopsAtARecordThatReachesPastUsed) {
  const struct {
    const char* label;
    uint64_t trailing_len;    // len field of the record after the good one
    uint64_t trailing_bytes;  // bytes of it inside `used`
  } kCases[] = {
      {"header cut short", 4, 10},
      {"payload cut short", 40, 16 + 39},
  };
  for (const auto& row : kCases) {
    fs::remove_all(Root() + "/log");
    fs::create_directory(Root() + "/log");
    CMsgBuffer buffer;
    const char good[] = "whole\r\n";
    std::memcpy(buffer.Reserve(sizeof(good)), good, sizeof(good));
    buffer.used += kRecordHeaderBytes + sizeof(good);
    uint8_t* trailing = buffer.Reserve(row.trailing_len);
    std::memset(trailing, 'x', row.trailing_len);
    buffer.used += row.trailing_bytes;
    writer_->ProcessRecords(buffer);
    EXPECT_EQ(ReadFile(LogFile("20200819")), "whole\r\n") << row.label;
    buffer.Release();
  }
  EXPECT_EQ(Console(), "");
}

TEST_F(WriterTest, RunningThreadWritesWithoutBeingStopped) {
  writer_->StartWriterThread();
  Log("picked up by the thread");
  EXPECT_TRUE(test_support::PumpUntil(
      [] {},
      [this] {
        // The search includes the CR LF, so a line that is only partly written does not end the
        // wait.
        return ReadFile(LogFile("20200819")).find("picked up by the thread\r\n") !=
               std::string::npos;
      }));
  writer_->StopWriterThread();
}

TEST_F(WriterTest, ProducerThreadsLoseAndTearNothingAcrossManySwaps) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 40;
  constexpr int kLinesPerRound = 25;
  writer_->StartWriterThread();
  CMsgQueue* queue = writer_->queue();
  std::atomic<bool> timed_out{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Declared outside the rounds, so each producer numbers its lines from 0 to 999 (40 rounds
      // of 25).
      int sequence = 0;
      for (int round = 0; round < kRounds; ++round) {
        // Read before the round's lines are queued, so the wait below ends only after a swap later
        // than this point. One producer's 40 rounds therefore guarantee at least 40 swaps.
        const uint64_t swaps = queue->Swaps();
        for (int i = 0; i < kLinesPerRound; ++i)
          QueueLogLine(writer_.get(), ("p" + std::to_string(p) + " " + std::to_string(sequence++) +
                                       " " + std::string(60, 'a' + p))
                                          .c_str());
        // Each round waits for a swap, so the lines cross many of them.
        if (!test_support::PumpUntil([] {}, [&] { return queue->Swaps() > swaps; }))
          timed_out = true;
      }
    });
  }
  // All producers have finished before the stop, so every line is queued by then and the stop
  // still has to write it. The assertions come after the join because destroying a joinable thread
  // would end the process.
  for (auto& producer : producers) producer.join();
  writer_->StopWriterThread();
  ASSERT_FALSE(timed_out);
  EXPECT_GE(queue->Swaps(), static_cast<uint64_t>(kRounds));

  // Producers may interleave freely, but each one's lines must appear in its own order, so one
  // expected number is kept per producer. The run of 60 equal letters would show a line mixed with
  // another producer's.
  std::vector<int> next(kProducers, 0);
  int lines = 0;
  for (const std::string& message : Messages(ReadFile(LogFile("20200819")))) {
    ++lines;
    const int p = message[1] - '0';
    ASSERT_TRUE(message.size() > 3 && message[0] == 'p' && p >= 0 && p < kProducers) << message;
    const std::string want =
        "p" + std::to_string(p) + " " + std::to_string(next[p]++) + " " + std::string(60, 'a' + p);
    ASSERT_EQ(message, want) << "line " << lines;
  }
  EXPECT_EQ(lines, kProducers * kRounds * kLinesPerRound);
}

TEST_F(WriterTest, StopWritesWhatIsStillQueued) {
  // The clock holds the writer inside its first record until every other
  // record is queued behind it.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  FileWriterSetup setup;
  setup.root_dir = Root();
  setup.console = console_;
  // Runs on the writer thread. It reports that the first record has been taken and then waits;
  // once release is set, later calls return at once.
  setup.clock = [&] {
    entered = true;
    test_support::PumpUntil([] {}, [&] { return release.load(); });
    return platform::LocalTime{2020, 8, 19, 12, 0, 0, 0};
  };
  writer_ = std::make_unique<CFilesManage>(std::move(setup));
  writer_->SetName("register");
  writer_->StartWriterThread();
  constexpr int kLines = 500;
  Log("line 0");
  ASSERT_TRUE(test_support::PumpUntil([] {}, [&] { return entered.load(); }));
  for (int i = 1; i < kLines; ++i) Log("line " + std::to_string(i));
  // Must come before the reset, because the writer can't finish while its clock is still waiting.
  release = true;
  writer_.reset();

  const std::vector<std::string> messages = Messages(ReadFile(LogFile("20200819")));
  ASSERT_EQ(messages.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(messages[i], "line " + std::to_string(i));
}

// With no console in the setup, messages go to standard output, so the test points that descriptor
// at a file for one call.
TEST(FilesManageConsole, FailureMessagesGoToStandardOutput) {
  test_support::TempDir dir;
  FileWriterSetup setup;
  setup.root_dir = dir.path();
  CFilesManage writer(std::move(setup));
  const std::string captured = dir.File("stdout");
  // Text still buffered from earlier output would otherwise end up in the captured file.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  std::FILE* target = std::fopen(captured.c_str(), "w");
  ASSERT_NE(target, nullptr);
  dup2(fileno(target), STDOUT_FILENO);
  const uint8_t payload[] = "x";
  writer.ProcessMsg(9, 42, payload, sizeof(payload));
  // The message may still sit in the stream's buffer, so it is flushed while the descriptor points
  // at the file, before the original is put back.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(target);
  EXPECT_EQ(ReadFile(captured), "CFilesManage::ProcessMsg error type: 42");
}

}  // namespace
