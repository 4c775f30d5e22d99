// Copying a text into a fixed field: the field keeps what fits and always
// ends with a NUL, so a longer text is cut, never overruns.
//
// Header-only, no state; any thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies `from` into the `capacity` bytes at `to`: at most capacity - 1
// bytes of it, then a NUL. `capacity` must be at least 1.
inline void CopyCut(char* to, size_t capacity, std::string_view from) {
  const size_t length = from.size() < capacity - 1 ? from.size() : capacity - 1;
  if (length > 0) std::memcpy(to, from.data(), length);
  to[length] = '\0';
}

// The text a field of `capacity` bytes holds: up to its first NUL, or all
// of it when it has none.
inline std::string_view FieldText(const char* field, size_t capacity) {
  return std::string_view(field, strnlen(field, capacity));
}
