/*
 * Checks the line LogLine builds from level, function, message, file name and line number, and how
 * it is cut at 2047 characters. The fixture points the process-wide g_log_callback and g_log_owner
 * at its own Keep function and itself, so the finished line is in line_ as soon as the call
 * returns. The tests then compare line_ with a text written out in full, with a longer text cut to
 * 2047 characters or, for the macros, with the start of the line.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Installs a sink that keeps the last line it was given, and puts the
// process's sink back afterwards.
class LogLineTest : public ::testing::Test {
 protected:
  // The callback and its owner are changed and restored as a pair. Left in place after the test,
  // they would have later log calls write into a fixture that no longer exists.
  void SetUp() override {
    previous_sink_ = g_log_callback;
    previous_owner_ = g_log_owner;
    g_log_callback = &LogLineTest::Keep;
    g_log_owner = this;
  }
  void TearDown() override {
    g_log_callback = previous_sink_;
    g_log_owner = previous_owner_;
  }

  // Static, so that it fits a plain function pointer; the fixture comes back through owner. The
  // assignment copies the line up to its first NUL, so nothing depends on the caller's buffer
  // afterwards.
  static void Keep(void* owner, const char* line) {
    auto* self = static_cast<LogLineTest*>(owner);
    self->line_ = line;
    ++self->lines_;
  }

  std::string line_;
  // Counts calls of the sink, which lets the macro test show that four macros produced four lines.
  int lines_ = 0;

 private:
  LogCallback previous_sink_ = nullptr;
  void* previous_owner_ = nullptr;
};

constexpr const char* kFile = "/src/register_service/register_expiry.cpp";
// Volatile, so that the compiler cannot see the null its format check
// rejects.
const char* volatile g_null_text = nullptr;

TEST_F(LogLineTest, BuildsLevelFunctionMessageAndPlace) {
  // Variable arguments cannot be kept in a table, so each row carries a lambda without captures
  // that makes the whole call. That is also why the null text is a global.
  const struct {
    const char* label;
    void (*log)();
    const char* line;
  } kCases[] = {
      {"typical expiry line",
       [] {
         LogLine("INFO", "CRegister::ExpireRecord", kFile, 88, "server expired, name:%s age:%d",
                 "zone-17-game-00423", 31);
       },
       "INFO, (CRegister::ExpireRecord) server expired, name:zone-17-game-00423 age:31 "
       "register_expiry.cpp:88"},
      {"plain text, no conversion", [] { LogLine("ERROR", "f", "a.cpp", 1, "nothing to expand"); },
       "ERROR, (f) nothing to expand a.cpp:1"},
      {"empty message", [] { LogLine("WARN", "f", "a.cpp", 0, "%s", ""); }, "WARN, (f)  a.cpp:0"},
      {"signed conversions at their limits",
       [] {
         LogLine("DEBUG", "f", "a.cpp", 2, "%d %i %d %ld %lld %lld %zd", INT_MIN, -7, INT_MAX,
                 static_cast<long>(-123456789L), LLONG_MIN, LLONG_MAX,
                 static_cast<std::ptrdiff_t>(-5));
       },
       "DEBUG, (f) -2147483648 -7 2147483647 -123456789 -9223372036854775808 "
       "9223372036854775807 -5 a.cpp:2"},
      {"unsigned conversions at their limits",
       [] {
         LogLine("DEBUG", "f", "a.cpp", 3, "%u %lu %llu %zu %zu", UINT_MAX, 0UL, ULLONG_MAX,
                 static_cast<size_t>(0), static_cast<size_t>(4096));
       },
       "DEBUG, (f) 4294967295 0 18446744073709551615 0 4096 a.cpp:3"},
      {"percent, characters and strings together",
       [] { LogLine("INFO", "f", "a.cpp", 4, "100%% %c%c [%s]%s", 'o', 'k', "x y", "!"); },
       "INFO, (f) 100% ok [x y]! a.cpp:4"},
      {"flags, widths, precision and other conversions",
       [] {
         // The expected text follows conversion by conversion: %05d turns 42 into 00042, %-4s pads
         // ab to four places, %.2s cuts xyz to xy, 8 in octal is 10, and %3c sets two blanks
         // before z.
         LogLine("INFO", "f", "a.cpp", 5, "%05d|%-4s|%.2s|%x|%X|%o|%hu|%.3f|%+d|%3c|%lx", 42, "ab",
                 "xyz", 255U, 255U, 8U, 65535, 2.5, 7, 'z', 0xabcdefUL);
       },
       "INFO, (f) 00042|ab  |xy|ff|FF|10|65535|2.500|+7|  z|abcdef a.cpp:5"},
      {"a null string", [] { LogLine("INFO", "f", "a.cpp", 6, "[%s]", g_null_text); },
       "INFO, (f) [(null)] a.cpp:6"},
      {"a null function name", [] { LogLine("INFO", nullptr, "a.cpp", 7, "x"); },
       "INFO, ((null)) x a.cpp:7"},
      {"lines in the message are kept",
       [] { LogLine("INFO", "f", "a.cpp", 8, "first\nsecond\r\n%s", "third"); },
       "INFO, (f) first\nsecond\r\nthird a.cpp:8"},
      {"a NUL character ends the line the sink sees",
       [] { LogLine("INFO", "f", "a.cpp", 9, "before%cafter", '\0'); }, "INFO, (f) before"},
      {"Windows path", [] { LogLine("INFO", "f", "C:\\src\\dir\\w.cpp", 10, "x"); },
       "INFO, (f) x w.cpp:10"},
      {"last separator of either kind",
       [] { LogLine("INFO", "f", "C:\\src/mixed\\m.cpp", 11, "x"); }, "INFO, (f) x m.cpp:11"},
      {"bare file name", [] { LogLine("INFO", "f", "bare.cpp", 12, "x"); },
       "INFO, (f) x bare.cpp:12"},
      {"negative line number", [] { LogLine("INFO", "f", "a.cpp", -3, "x"); },
       "INFO, (f) x a.cpp:-3"},
  };
  for (const auto& row : kCases) {
    // Without this, a call that never reached the sink would be compared with the line of the row
    // before.
    line_.clear();
    row.log();
    EXPECT_EQ(line_, row.line) << row.label;
  }
}

// The whole line is at most 2047 characters: the message is cut to the room
// the level and function leave, and " file:line" takes what room is left.
TEST_F(LogLineTest, CutsTheLineAt2047Characters) {
  // Head and tail are 10 characters each, which gives the sizes below. A message of 2027
  // characters fits exactly, 2028 pushes the 3 of 123 out, 2036 leaves room for just the blank,
  // and 2037 leaves nothing for the tail.
  const std::string head = "INFO, (f) ";
  const std::string tail = " a.cpp:123";
  const struct {
    const char* label;
    size_t message_chars;
  } kCases[] = {
      {"the whole line fits", 2047 - 10 - 10},
      {"the line number loses its last digit", 2047 - 10 - 10 + 1},
      {"only the blank after the message fits", 2047 - 10 - 1},
      {"the message fills the line", 2047 - 10},
      {"the message is cut", 5000},
  };
  for (const auto& row : kCases) {
    std::string message;
    for (size_t i = 0; i < row.message_chars; ++i) message += static_cast<char>('a' + i % 26);
    LogLine("INFO", "f", "dir/a.cpp", 123, "%s", message.c_str());
    // The expectation is the uncut line shortened to 2047 characters, so cutting piece by piece
    // must give the same as cutting the whole.
    EXPECT_EQ(line_, (head + message + tail).substr(0, 2047)) << row.label;
    EXPECT_LE(line_.size(), 2047u) << row.label;
  }
  // "INFO, (" takes 7 characters, so 2040 of the 3000 letters remain; the closing bracket, the
  // message and the place all fall away.
  const std::string function(3000, 'F');
  LogLine("INFO", function.c_str(), "a.cpp", 1, "%d", 5);
  EXPECT_EQ(line_, ("INFO, (" + function).substr(0, 2047)) << "a function name fills the line";
}

TEST_F(LogLineTest, MacrosNameTheLevelAndThisFile) {
  LOG_ERROR("T::E", "e%d", 1);
  // rfind with position 0 can only match at the very start, so this is a prefix test. The line
  // number is left open because it moves with every edit above the call.
  EXPECT_EQ(line_.rfind("ERROR, (T::E) e1 log_test.cpp:", 0), 0u) << line_;
  LOG_WARN("T::W", "w");
  EXPECT_EQ(line_.rfind("WARN, (T::W) w log_test.cpp:", 0), 0u) << line_;
  LOG_INFO("T::I", "i");
  EXPECT_EQ(line_.rfind("INFO, (T::I) i log_test.cpp:", 0), 0u) << line_;
  LOG_DEBUG("T::D", "d");
  EXPECT_EQ(line_.rfind("DEBUG, (T::D) d log_test.cpp:", 0), 0u) << line_;
  EXPECT_EQ(lines_, 4);
}

}  // namespace
