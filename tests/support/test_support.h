// Helpers shared by the tests: a temporary directory, sockets of their own
// (test_sockets.h), a sink that captures log lines, and waiting on a
// condition with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_sockets.h"

namespace test_support {

// Whether this build (the tests and the service binary beside them) runs
// under AddressSanitizer, whose quarantine keeps freed blocks resident: a
// bound on resident memory then says nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Installs itself as the process's log sink while it lives and keeps every
// line. Safe to use from several threads.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some line contains `text`.
  bool Contains(const std::string& text) const;
  // Number of lines containing `text`.
  int Count(const std::string& text) const;
  void Clear();

 private:
  static void Sink(void* owner, const char* line);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  void* previous_owner_;
  void (*previous_sink_)(void*, const char*);
};

// Calls `step` (for instance one event-loop pass) until `done` holds or the
// deadline passes; returns whether `done` held.
bool PumpUntil(const std::function<void()>& step, const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// How many times `part` stands in `text`, overlaps counted.
int Occurrences(const std::string& text, const std::string& part);
void WriteFile(const std::string& path, const std::string& content);

// Sets or, with nullptr, removes a variable of the process's environment
// (which the programs a test starts inherit), and puts it back as it was.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const char* value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string before_;
};
// Sets `name` to `value`, or removes it when `value` is null.
void PutEnvironmentVariable(const char* name, const char* value);

}  // namespace test_support
