/*
 * Formats one log line in a fixed buffer on the caller's stack and hands it to the installed sink
 * before returning. The text pointer dies with the call, so a sink that keeps the line must copy
 * it.
 */
#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

LogCallback g_log_callback = nullptr;
void* g_log_owner = nullptr;

namespace {

// Appends pieces to a fixed line; each piece is cut to the room left and
// nothing is appended once the line is full.
class LineBuilder {
 public:
  void Append(const char* text) { Printf("%s", text); }

  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
  }

  void VPrintf(const char* format, va_list args) {
    if (length_ >= kLogLineBytes - 1) return;
    const size_t room = sizeof(line_) - length_;
    const int written = std::vsnprintf(line_ + length_, room, format, args);
    // A failed conversion may leave partial text behind; restoring the terminator drops that piece
    // and keeps the earlier ones.
    if (written < 0) {
      line_[length_] = '\0';
      return;
    }
    // vsnprintf returns the length it wanted, not what it stored. With 48 bytes left and 100
    // wanted, length_ grows by 47 and stops at 2047, on the terminator.
    length_ += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
  }

  const char* Text() const { return line_; }

 private:
  char line_[kLogLineBytes] = {};
  size_t length_ = 0;
};

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  if (backslash != nullptr && (slash == nullptr || backslash > slash)) slash = backslash;
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void LogLine(const char* level, const char* function, const char* file, int line,
             const char* format, ...) {
  // One copy serves both the test and the call.
  LogCallback sink = g_log_callback;
  if (sink == nullptr) return;
  LineBuilder builder;
  builder.Append(level);
  builder.Append(", (");
  builder.Append(function);
  builder.Append(") ");
  va_list args;
  va_start(args, format);
  builder.VPrintf(format, args);
  va_end(args);
  builder.Append(" ");
  builder.Append(BaseName(file));
  builder.Printf(":%d", line);
  sink(g_log_owner, builder.Text());
}
