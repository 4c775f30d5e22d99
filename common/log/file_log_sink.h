// The process's log sink: stamps each line with the local time, ends it with
// CR LF and queues it on the file writer. Producers never touch a file.
//
// Callable from any thread; the only shared state is the writer's queue.
#pragma once

#include <cstddef>

#include "platform/platform.h"

class CFilesManage;

// A stamped line "[YYYY-MM-DD HH:MM:SS.mmm] message\r\n" fits this buffer
// with its NUL and one byte to spare.
constexpr size_t kStampedLineBytes = 512;
constexpr size_t kStampedLineMaxChars = 510;
constexpr size_t kLineStampChars = 26;
constexpr size_t kLineEndChars = 2;
// The longest message that is kept whole; longer ones are cut to it.
constexpr size_t kLineMessageMaxChars = kStampedLineMaxChars - kLineStampChars - kLineEndChars;

// Formats `text` stamped with `now` into `line`, NUL-terminated, and returns
// its length (without the NUL). A message too long for the line is cut so
// that the stamp and the CR LF are always kept. `text` must not be null.
size_t FormatStampedLine(const platform::LocalTime& now, const char* text,
                         char (&line)[kStampedLineBytes]);

// Stamps `text` with the local time and queues it on `writer` as a log
// record. False when `text` is null or the queue is full; neither is
// reported, since reporting would itself be a log line.
bool QueueLogLine(CFilesManage* writer, const char* text);

// The sink installed in g_log_callback: queues on CFilesManage::GetInstance().
// `owner` is ignored; a null `text` does nothing.
void FileLogSink(void* owner, const char* text);
