// The process-wide logging front end.
//
// Every log site builds one line "LEVEL, (Function) message file.cpp:LINE" of
// at most 2047 characters and hands it to g_log_callback(g_log_owner, line).
// While g_log_callback is null (before the service installs its sink) lines
// are dropped. The pointer is set once on the main thread before any other
// thread logs; it is read without a lock.
#pragma once

using LogCallback = void (*)(void* owner, const char* line);

extern LogCallback g_log_callback;
extern void* g_log_owner;

constexpr int kLogLineBytes = 2048;

// The formats are checked against C99's printf, which the formatter follows
// on every build. mingw-w64's compiler takes plain "printf" for the older
// dialect of the Windows runtime (no %zu) and must be told so.
#if defined(__MINGW32__)
#define REGISTER_LOG_FORMAT_CHECK(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define REGISTER_LOG_FORMAT_CHECK(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#endif

// Builds the line and passes it to the sink. `function` is the name the line
// carries ("CRegister::Start"); `format` is printf-style and its expansion is
// cut to the room left in the line.
void LogLine(const char* level, const char* function, const char* file, int line,
             const char* format, ...) REGISTER_LOG_FORMAT_CHECK(5, 6);

#define REGISTER_LOG_AT(level, function, ...)                                                 \
  do {                                                                                        \
    if (g_log_callback != nullptr) LogLine(level, function, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define LOG_ERROR(function, ...) REGISTER_LOG_AT("ERROR", function, __VA_ARGS__)
#define LOG_WARN(function, ...) REGISTER_LOG_AT("WARN", function, __VA_ARGS__)
#define LOG_INFO(function, ...) REGISTER_LOG_AT("INFO", function, __VA_ARGS__)
#define LOG_DEBUG(function, ...) REGISTER_LOG_AT("DEBUG", function, __VA_ARGS__)
