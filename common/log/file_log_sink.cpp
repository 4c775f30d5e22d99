#include "log/file_log_sink.h"

#include <cstdio>
#include <cstring>

#include "log/files_manage.h"

namespace {

// "[YYYY-MM-DD HH:MM:SS." is the part of the stamp that changes once a
// second; each thread keeps the one it wrote last.
constexpr size_t kStampSecondChars = 21;

struct StampSecond {
  bool filled = false;
  platform::LocalTime at{};  // its millisecond is not used
  char text[kStampSecondChars];
};

thread_local StampSecond t_stamp_second;

// Writes `value`, known to fit, as exactly `digits` decimal digits,
// zero-padded.
char* PutDigits(char* at, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + digits;
}

bool FitsDigits(int value, int limit) { return value >= 0 && value < limit; }

bool SameSecond(const platform::LocalTime& a, const platform::LocalTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

void FillStampSecond(const platform::LocalTime& now, StampSecond* stamp) {
  char* at = stamp->text;
  *at++ = '[';
  at = PutDigits(at, static_cast<unsigned>(now.year), 4);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(now.month), 2);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(now.day), 2);
  *at++ = ' ';
  at = PutDigits(at, static_cast<unsigned>(now.hour), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(now.minute), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(now.second), 2);
  *at = '.';
  stamp->at = now;
  stamp->filled = true;
}

// "[YYYY-MM-DD HH:MM:SS.mmm] " at the start of `line`; returns its length.
// A clock reading outside the usual ranges goes through snprintf, whose
// widths then grow, and is measured rather than assumed so that it cannot
// push the end past the buffer.
size_t PutStamp(const platform::LocalTime& now, char (&line)[kStampedLineBytes]) {
  StampSecond& stamp = t_stamp_second;
  const bool usual =
      FitsDigits(now.millisecond, 1000) &&
      ((stamp.filled && SameSecond(now, stamp.at)) ||
       (FitsDigits(now.year, 10000) && FitsDigits(now.month, 100) && FitsDigits(now.day, 100) &&
        FitsDigits(now.hour, 100) && FitsDigits(now.minute, 100) && FitsDigits(now.second, 100)));
  if (usual) {
    if (!stamp.filled || !SameSecond(now, stamp.at)) FillStampSecond(now, &stamp);
    std::memcpy(line, stamp.text, kStampSecondChars);
    char* at = PutDigits(line + kStampSecondChars, static_cast<unsigned>(now.millisecond), 3);
    *at++ = ']';
    *at++ = ' ';
    return static_cast<size_t>(at - line);
  }
  const int written = std::snprintf(line, kStampedLineMaxChars + 1,
                                    "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", now.year, now.month,
                                    now.day, now.hour, now.minute, now.second, now.millisecond);
  size_t length = written < 0 ? 0 : static_cast<size_t>(written);
  if (length > kStampedLineMaxChars - kLineEndChars) length = kStampedLineMaxChars - kLineEndChars;
  return length;
}

// The stamped line and its NUL; the bytes after the NUL are left as they
// were.
size_t StampLine(const platform::LocalTime& now, const char* text,
                 char (&line)[kStampedLineBytes]) {
  size_t length = PutStamp(now, line);
  const size_t message = strnlen(text, kStampedLineMaxChars - kLineEndChars - length);
  std::memcpy(line + length, text, message);
  length += message;
  line[length++] = '\r';
  line[length++] = '\n';
  line[length] = '\0';
  return length;
}

}  // namespace

size_t FormatStampedLine(const platform::LocalTime& now, const char* text,
                         char (&line)[kStampedLineBytes]) {
  const size_t length = StampLine(now, text, line);
  std::memset(line + length, 0, sizeof(line) - length);
  return length;
}

bool QueueLogLine(CFilesManage* writer, const char* text) {
  if (text == nullptr) return false;
  // Only the line and its NUL are queued, so the buffer is not cleared.
  char line[kStampedLineBytes];
  const size_t length = StampLine(platform::LocalNowForStamps(), text, line);
  return writer->queue()->Push(FILE_MSG_LOG, 0, line, length + 1);
}

void FileLogSink(void* /*owner*/, const char* text) {
  if (text == nullptr) return;
  QueueLogLine(CFilesManage::GetInstance(), text);
}
