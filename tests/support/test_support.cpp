#include "test_support.h"

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <thread>

#include "log/log.h"

namespace test_support {

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

LogCapture::LogCapture() : previous_owner_(g_log_owner), previous_sink_(g_log_callback) {
  g_log_owner = this;
  g_log_callback = &LogCapture::Sink;
}

LogCapture::~LogCapture() {
  g_log_callback = previous_sink_;
  g_log_owner = previous_owner_;
}

void LogCapture::Sink(void* owner, const char* line) {
  auto* self = static_cast<LogCapture*>(owner);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Takes no lock itself: Count locks mutex_, and a thread must not lock a std::mutex it already
// holds.
bool LogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

int LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& line : lines_)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

bool PumpUntil(const std::function<void()>& step, const std::function<bool()>& done,
               std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // One last look, so a condition met during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= until) return done();
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // Moving on by one character finds overlaps: "aa" stands twice in "aaa", at 0 and at 1.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* name, const char* value)
    : name_(name) {
  const char* before = std::getenv(name);
  had_ = before != nullptr;
  if (had_) before_ = before;
  PutEnvironmentVariable(name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  PutEnvironmentVariable(name_, had_ ? before_.c_str() : nullptr);
}

}  // namespace test_support
