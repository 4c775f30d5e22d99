// CopyChars: memcpy for the short pieces a log line is made of.
//
// A line is built from a dozen pieces of a few to a few dozen characters;
// a library call per piece costs more than the copy. Pieces of up to 32
// characters are moved with two fixed-size copies that may overlap, which
// the compiler turns into plain loads and stores; longer ones go to memcpy.
// Reads and writes exactly [from, from + chars) and [to, to + chars).
#pragma once

#include <cstddef>
#include <cstring>

inline void CopyChars(char* to, const char* from, size_t chars) {
  if (chars > 16 && chars <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + chars - 16, from + chars - 16, 16);
  } else if (chars >= 8 && chars <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + chars - 8, from + chars - 8, 8);
  } else if (chars >= 4 && chars < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + chars - 4, from + chars - 4, 4);
  } else if (chars < 4) {
    for (size_t i = 0; i < chars; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, chars);
  }
}
