// The expansion of a log site's own printf-style format.
//
// vsnprintf sets up a stream for every call, which costs more than the
// expansion of a short format does. Log sites use a few plain conversions,
// so those are written here directly; every other format goes to vsnprintf
// whole. Either way the bytes and the result are vsnprintf's. Any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats like vsnprintf(out, size, format, args): writes at most size - 1
// characters and a NUL (nothing when size is 0) and returns the length the
// whole expansion has, or a negative value on an encoding error. Written by
// hand: "%%", "%s" (not null), "%c", and "%d", "%i", "%u" without a length
// modifier or with "l", "ll" or "z". Any other conversion, a flag, a width or
// a precision anywhere in the format sends the whole format to vsnprintf.
int FormatLogText(char* out, size_t size, const char* format, va_list args);
