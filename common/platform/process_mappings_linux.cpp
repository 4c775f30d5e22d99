#include "platform/process_mappings_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

// About 100 bytes a line: room for well over the mapping limit.
constexpr size_t kMapsTextBytes = 1024 * 1024;
// An area this large is a reservation, such as a sanitizer's shadow memory,
// not data; reading it page by page would take hours.
constexpr std::uint64_t kMaxAreaBytes = std::uint64_t{1} << 40;

char g_maps_text[kMapsTextBytes];

std::uint64_t ParseHex(const char** cursor, const char* end) {
  std::uint64_t value = 0;
  for (const char* at = *cursor; at < end; ++at, ++*cursor) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      break;
    }
  }
  return value;
}

bool StartsWith(const char* text, const char* end, const char* prefix) {
  const size_t length = strlen(prefix);
  return static_cast<size_t>(end - text) >= length && memcmp(text, prefix, length) == 0;
}

// Device files other than shared memory and /dev/zero may be hardware
// registers whose reads have effects.
bool IsDumpablePath(const char* path, const char* end) {
  if (StartsWith(path, end, "[vvar")) return false;
  if (!StartsWith(path, end, "/dev/")) return true;
  return StartsWith(path, end, "/dev/shm/") || StartsWith(path, end, "/dev/zero");
}

// One line: "start-end perms offset dev inode   path".
bool ParseLine(const char* line, const char* end, Mapping* mapping) {
  const char* at = line;
  mapping->start = ParseHex(&at, end);
  if (at >= end || *at != '-') return false;
  ++at;
  mapping->end = ParseHex(&at, end);
  if (end - at < 5 || at[0] != ' ') return false;
  const char* permissions = at + 1;
  if (permissions[0] != 'r') return false;
  mapping->writable = permissions[1] == 'w';
  mapping->executable = permissions[2] == 'x';
  at = permissions + 4;
  for (int field = 0; field < 3; ++field) {
    while (at < end && *at == ' ') ++at;
    while (at < end && *at != ' ') ++at;
  }
  while (at < end && *at == ' ') ++at;
  return mapping->end > mapping->start && mapping->end - mapping->start < kMaxAreaBytes &&
         IsDumpablePath(at, end);
}

}  // namespace

int ReadDumpableMappings(Mapping* mappings, int capacity) {
  const size_t length = ReadProcFile("/proc/self/maps", g_maps_text, sizeof(g_maps_text));
  const char* const text_end = g_maps_text + length;
  int count = 0;
  for (const char* line = g_maps_text; line < text_end && count < capacity;) {
    const char* line_end = static_cast<const char*>(memchr(line, '\n', text_end - line));
    if (line_end == nullptr) line_end = text_end;
    if (ParseLine(line, line_end, &mappings[count])) ++count;
    line = line_end + 1;
  }
  return count;
}

size_t ReadProcFile(const char* path, char* buffer, size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  while (used < capacity) {
    const ssize_t bytes = read(fd, buffer + used, capacity - used);
    if (bytes <= 0) break;
    used += static_cast<size_t>(bytes);
  }
  close(fd);
  return used;
}

}  // namespace platform
