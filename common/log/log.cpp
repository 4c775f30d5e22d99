#include "log/log.h"

#include <cstdarg>
#include <cstring>

#include "log/copy_chars.h"
#include "log/log_format.h"

LogCallback g_log_callback = nullptr;
void* g_log_owner = nullptr;

namespace {

// Appends pieces to a fixed line; each piece is cut to the room left and
// nothing is appended once the line is full. The line is NUL-terminated
// after every piece; the bytes past the NUL are never read, so the buffer is
// not cleared first.
class LineBuilder {
 public:
  LineBuilder() { line_[0] = '\0'; }

  void Append(const char* text) {
    // A null piece prints as the C library's printf prints one.
    if (text == nullptr) {
      PrintfUnchecked("%s", text);
      return;
    }
    AppendChars(text, std::strlen(text));
  }

  void AppendNumber(int number) {
    char digits[16];
    char* const end = digits + sizeof(digits);
    char* first = end;
    unsigned int magnitude =
        number < 0 ? 0U - static_cast<unsigned int>(number) : static_cast<unsigned int>(number);
    do {
      *--first = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) *--first = '-';
    AppendChars(first, static_cast<size_t>(end - first));
  }

  // Not declared printf-like: it is handed a null "%s" on purpose.
  void PrintfUnchecked(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
  }

  void VPrintf(const char* format, va_list args) {
    if (length_ >= kLogLineBytes - 1) return;
    const size_t room = sizeof(line_) - length_;
    const int written = FormatLogText(line_ + length_, room, format, args);
    if (written < 0) {
      line_[length_] = '\0';
      return;
    }
    length_ += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
  }

  const char* Text() const { return line_; }

 private:
  void AppendChars(const char* text, size_t chars) {
    const size_t room = sizeof(line_) - 1 - length_;
    const size_t kept = chars < room ? chars : room;
    CopyChars(line_ + length_, text, kept);
    length_ += kept;
    line_[length_] = '\0';
  }

  char line_[kLogLineBytes];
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
  builder.Append(":");
  builder.AppendNumber(line);
  sink(g_log_owner, builder.Text());
}
