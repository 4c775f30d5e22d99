/*
 * Checks how a log line is stamped, cut, ended and queued as one record. FormatStampedLine takes
 * the clock reading as an argument, so its tests compare whole lines; QueueLogLine takes none, so
 * there the stamp is matched by pattern and only the text after it is compared. The queue tests
 * push into a CFilesManage of their own and look at the queue's count and used bytes, or swap the
 * buffer out and decode it with OnlyLine. The FileLogSink test goes through the process-wide
 * writer instead and therefore measures a difference in counts.
 */
#include "log/file_log_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

#include "log/files_manage.h"
#include "test_support.h"

namespace {

// Matches 26 characters for ordinary readings: bracket, 10 of date, blank, 12 of time, bracket,
// blank. The match is anchored at the start, so its length is also the offset at which the message
// begins.
const std::regex kStampPattern(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");

// The payload of the only record in `buffer`, without its NUL.
std::string OnlyLine(const CMsgBuffer& buffer) {
  const RecordHeader header = ReadRecordHeader(buffer.data);
  // header.len counts the payload with its NUL, so header and payload together fill the used bytes
  // only when the buffer holds a single record.
  EXPECT_EQ(buffer.used, kRecordHeaderBytes + header.len) << "more than one record";
  EXPECT_EQ(header.kind, 1u);
  EXPECT_EQ(header.type, 0u);
  const char* payload = reinterpret_cast<const char*>(buffer.data + kRecordHeaderBytes);
  EXPECT_EQ(payload[header.len - 1], '\0') << "the NUL is part of the payload";
  return std::string(payload, header.len - 1);
}

TEST(FormatStampedLine, StampsAndEndsTheLine) {
  const struct {
    const char* label;
    platform::LocalTime now;
    const char* text;
    const char* line;
  } kCases[] = {
      {"ordinary",
       {2020, 8, 19, 21, 45, 30, 123},
       "INFO, (f) hi a.cpp:1",
       "[2020-08-19 21:45:30.123] INFO, (f) hi a.cpp:1\r\n"},
      {"fields zero-padded", {2021, 1, 2, 3, 4, 5, 7}, "x", "[2021-01-02 03:04:05.007] x\r\n"},
      {"empty message keeps stamp, blank and line end",
       {2020, 12, 31, 23, 59, 59, 999},
       "",
       "[2020-12-31 23:59:59.999] \r\n"},
  };
  for (const auto& row : kCases) {
    char line[kStampedLineBytes];
    const size_t length = FormatStampedLine(row.now, row.text, line);
    // Building the string from the bare pointer stops at the first NUL, so this also shows that
    // the line is terminated right after CR LF. The returned length leaves the NUL out.
    EXPECT_EQ(std::string(line), row.line) << row.label;
    EXPECT_EQ(length, std::strlen(row.line)) << row.label;
  }
}

// The limit follows from the 510-character line: 26 for the stamp and its blank, 482 for the
// message, 2 for CR LF. A message of 483 characters loses its last one, never the line end.
TEST(FormatStampedLine, KeepsMessagesUpTo482CharactersAndCutsLongerOnes) {
  const struct {
    const char* label;
    size_t message_chars;
    size_t kept_chars;
  } kCases[] = {
      {"one character", 1, 1},
      {"longest whole message", 482, 482},
      {"one too long", 483, 482},
      {"longest line the front end builds", 2047, 482},
  };
  const platform::LocalTime now = {2020, 8, 19, 1, 2, 3, 4};
  for (const auto& row : kCases) {
    std::string message;
    // Running through the alphabet makes a message that is shifted or cut at the wrong place
    // differ from the expected text, which a single repeated letter would not.
    for (size_t i = 0; i < row.message_chars; ++i) message += static_cast<char>('a' + i % 26);
    char line[kStampedLineBytes];
    // Filled with a nonzero byte, so that the zeros looked for after the line can only come from
    // FormatStampedLine.
    std::memset(line, 0x7f, sizeof(line));
    const size_t length = FormatStampedLine(now, message.c_str(), line);
    EXPECT_EQ(length, row.kept_chars + 28) << row.label;
    EXPECT_EQ(std::string(line, length),
              "[2020-08-19 01:02:03.004] " + message.substr(0, row.kept_chars) + "\r\n")
        << row.label;
    EXPECT_TRUE(std::all_of(line + length, line + sizeof(line), [](char c) { return c == 0; }))
        << row.label << ": the rest of the buffer is zero";
  }
}

// The stamp around the changes of second, day, month and year, and clock
// readings outside the usual ranges (a failed conversion, a five-digit
// year), which widen the stamp and leave less room for the message.
TEST(FormatStampedLine, StampsEverySecondAndDayChangeAndOddReadings) {
  // The field widths are minimums and a sign counts towards them: year -1 becomes -001 and
  // millisecond -3 becomes -03, while day 100 and millisecond 1000 are printed whole. Readings out
  // of range are neither corrected nor refused.
  const struct {
    const char* label;
    platform::LocalTime now;
    const char* line;
  } kCases[] = {
      {"last millisecond of a second",
       {2026, 6, 30, 10, 20, 30, 999},
       "[2026-06-30 10:20:30.999] m\r\n"},
      {"first millisecond of the next",
       {2026, 6, 30, 10, 20, 31, 0},
       "[2026-06-30 10:20:31.000] m\r\n"},
      {"last second of a year", {2026, 12, 31, 23, 59, 59, 999}, "[2026-12-31 23:59:59.999] m\r\n"},
      {"first second of the next year",
       {2027, 1, 1, 0, 0, 0, 0},
       "[2027-01-01 00:00:00.000] m\r\n"},
      {"leap day", {2028, 2, 29, 0, 0, 0, 1}, "[2028-02-29 00:00:00.001] m\r\n"},
      {"leap second", {2016, 12, 31, 23, 59, 60, 500}, "[2016-12-31 23:59:60.500] m\r\n"},
      {"failed conversion", {1900, 1, 0, 0, 0, 0, 0}, "[1900-01-00 00:00:00.000] m\r\n"},
      {"year 0", {0, 1, 1, 0, 0, 0, 0}, "[0000-01-01 00:00:00.000] m\r\n"},
      {"five-digit year", {12345, 1, 2, 3, 4, 5, 6}, "[12345-01-02 03:04:05.006] m\r\n"},
      {"negative fields", {-1, 1, 1, -2, 0, 0, -3}, "[-001-01-01 -2:00:00.-03] m\r\n"},
      {"three-digit day", {2026, 1, 100, 0, 0, 0, 1000}, "[2026-01-100 00:00:00.1000] m\r\n"},
  };
  for (const auto& row : kCases) {
    char line[kStampedLineBytes];
    const size_t length = FormatStampedLine(row.now, "m", line);
    EXPECT_EQ(std::string(line, length), row.line) << row.label;
  }
  // A wider stamp leaves the message less room: the line stays 510
  // characters at most, CR LF included.
  char line[kStampedLineBytes];
  const std::string message(600, 'w');
  // The five-digit year makes the stamp 27 characters long with its blank, so 510 - 27 - 2 leaves
  // 481 for the message, one fewer than usual.
  const size_t length = FormatStampedLine({12345, 1, 2, 3, 4, 5, 6}, message.c_str(), line);
  EXPECT_EQ(std::string(line, length),
            "[12345-01-02 03:04:05.006] " + message.substr(0, 481) + "\r\n");
}

// Gives each test a writer of its own, so the queue starts empty. The tests start no writer
// thread, so a queued record stays in place until the test looks at it or swaps it out.
class QueueLogLineTest : public ::testing::Test {
 protected:
  CFilesManage writer_;
};

TEST_F(QueueLogLineTest, QueuesOneStampedRecordPerLine) {
  const struct {
    const char* label;
    std::string text;
    std::string message;
  } kCases[] = {
      {"ordinary", "WARN, (CNetWork::Send) full n.cpp:9", "WARN, (CNetWork::Send) full n.cpp:9"},
      {"empty message", "", ""},
      {"482 characters whole (510-character line)", std::string(482, 'm'), std::string(482, 'm')},
      {"longer message cut to fit", std::string(700, 'm'), std::string(482, 'm')},
  };
  for (const auto& row : kCases) {
    ASSERT_TRUE(QueueLogLine(&writer_, row.text.c_str())) << row.label;
    // A count of 1 on every row also relies on the Swap of the row before having left an empty
    // buffer to write into.
    EXPECT_EQ(writer_.queue()->Count(), 1u) << row.label;
    const std::string line = OnlyLine(writer_.queue()->Swap());
    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(line, stamp, kStampPattern)) << row.label << ": " << line;
    // The time in the stamp is not known beforehand, so the matched stamp is taken off and only
    // the rest is compared.
    EXPECT_EQ(line.substr(stamp.length()), row.message + "\r\n") << row.label;
    EXPECT_EQ(line.size(), row.message.size() + 28) << row.label;
  }
}

// Null differs from an empty message: the empty one is queued as a stamp and line end of 28
// characters, while null leaves not even a record header behind.
TEST_F(QueueLogLineTest, NullTextQueuesNothing) {
  EXPECT_FALSE(QueueLogLine(&writer_, nullptr));
  EXPECT_EQ(writer_.queue()->Count(), 0u);
  EXPECT_EQ(writer_.queue()->WriteUsed(), 0u);
}

// The cap is held against the bytes in use before the line is added, not against the size
// afterwards. With 0x2000000 - 1 bytes used the line still goes in whole and takes the queue past
// the cap; with exactly 0x2000000 it is dropped and the used bytes stay as they were.
TEST_F(QueueLogLineTest, LineAfterTheCapIsDroppedAndOneBelowIsAppended) {
  const struct {
    const char* label;
    uint64_t filled_bytes;
    bool appended;
  } kCases[] = {
      {"exactly 0x2000000 bytes used", 0x2000000, false},
      {"one byte less", 0x2000000 - 1, true},
  };
  for (const auto& row : kCases) {
    CFilesManage writer;
    // The filler is shorter by one record header, so that header and payload together use exactly
    // filled_bytes.
    const std::string filler(row.filled_bytes - kRecordHeaderBytes, 'f');
    ASSERT_TRUE(writer.queue()->Push(FILE_MSG_LOG, 0, filler.data(), filler.size()));
    EXPECT_EQ(QueueLogLine(&writer, "one more"), row.appended) << row.label;
    EXPECT_EQ(writer.queue()->Count(), row.appended ? 2u : 1u) << row.label;
    // After the header come 26 characters of stamp, the 8 of "one more", 2 for CR LF and 1 for the
    // NUL.
    const uint64_t line_record = kRecordHeaderBytes + 26 + 8 + 2 + 1;
    EXPECT_EQ(writer.queue()->WriteUsed(), row.filled_bytes + (row.appended ? line_record : 0))
        << row.label;
  }
}

TEST(FileLogSink, QueuesOnTheProcessWriterAndIgnoresItsOwner) {
  CMsgQueue* queue = CFilesManage::GetInstance()->queue();
  // The process writer is shared by whatever runs in this process, so the test counts from here
  // instead of expecting an empty queue. Of the three calls below, the one with null text adds
  // nothing.
  const uint64_t before = queue->Count();
  int unrelated_owner = 0;
  FileLogSink(&unrelated_owner, "INFO, (t) one t.cpp:1");
  FileLogSink(nullptr, "INFO, (t) two t.cpp:2");
  FileLogSink(nullptr, nullptr);
  EXPECT_EQ(queue->Count(), before + 2);
}

}  // namespace
