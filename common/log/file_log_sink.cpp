#include "log/file_log_sink.h"

#include <cstdio>
#include <cstring>

#include "log/files_manage.h"

size_t FormatStampedLine(const platform::LocalTime& now, const char* text,
                         char (&line)[kStampedLineBytes]) {
  std::memset(line, 0, sizeof(line));
  // The stamp is 26 characters for any four-digit year; it is measured
  // rather than assumed so that an odd clock cannot push the end past the
  // buffer.
  const int written = std::snprintf(line, kStampedLineMaxChars + 1,
                                    "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", now.year, now.month,
                                    now.day, now.hour, now.minute, now.second, now.millisecond);
  size_t length = written < 0 ? 0 : static_cast<size_t>(written);
  if (length > kStampedLineMaxChars - kLineEndChars) length = kStampedLineMaxChars - kLineEndChars;
  const size_t message = strnlen(text, kStampedLineMaxChars - kLineEndChars - length);
  std::memcpy(line + length, text, message);
  length += message;
  line[length++] = '\r';
  line[length++] = '\n';
  line[length] = '\0';
  return length;
}

bool QueueLogLine(CFilesManage* writer, const char* text) {
  if (text == nullptr) return false;
  char line[kStampedLineBytes];
  const size_t length = FormatStampedLine(platform::LocalNow(), text, line);
  return writer->queue()->Push(FILE_MSG_LOG, 0, line, length + 1);
}

void FileLogSink(void* /*owner*/, const char* text) {
  if (text == nullptr) return;
  QueueLogLine(CFilesManage::GetInstance(), text);
}
