/*
 * Holds FormatLogText against std::vsnprintf, with the same format, arguments and size for both.
 * ExpectSameAsVsnprintf collects the arguments and calls Run once for each function; Run formats
 * into a prefilled buffer and returns the result with all its bytes. No expected texts are written
 * out: the library's result is the expectation, including where it cuts and what it leaves
 * untouched.
 */
#include "log/log_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Run hands its size on unchecked, so no row may ask for more than this.
constexpr size_t kBufferBytes = 96;

struct Result {
  int returned;
  std::string bytes;  // the whole buffer, untouched bytes included
};

Result Run(bool by_hand, size_t size, const char* format, va_list args) {
  char buffer[kBufferBytes];
  // Both buffers start with the same fill, so a byte written past the given size by only one of
  // the functions shows up as a difference.
  std::memset(buffer, 0x7f, sizeof(buffer));
  const int returned = by_hand ? FormatLogText(buffer, size, format, args)
                               : std::vsnprintf(buffer, size, format, args);
  // Built with an explicit length, because a string made from the pointer would end at the first
  // NUL and hide the bytes after it.
  return Result{returned, std::string(buffer, sizeof(buffer))};
}

// Formats with FormatLogText and with vsnprintf into buffers of `size` bytes
// and compares the results and every byte of the buffers.
void ExpectSameAsVsnprintf(const char* label, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The copy has to be made before the first Run: a va_list that a formatting function has read
  // from cannot be used again.
  va_copy(again, args);
  const Result hand = Run(true, size, format, args);
  const Result library = Run(false, size, format, again);
  va_end(again);
  va_end(args);
  EXPECT_EQ(hand.returned, library.returned) << label << ", size " << size;
  EXPECT_EQ(hand.bytes, library.bytes) << label << ", size " << size;
}

// Volatile keeps the compiler from seeing that the %s argument is null.
const char* volatile g_null_text = nullptr;

// Every row runs into a roomy buffer, one that cuts the expansion, one with
// room for the NUL only and one of no bytes at all.
TEST(FormatLogText, WritesWhatVsnprintfWrites) {
  // The result does not shrink with the buffer: at size 12, "no conversion at all" still returns
  // 20, while the buffer receives "no conversi" and a NUL.
  const size_t kSizes[] = {kBufferBytes, 12, 1, 0};
  for (const size_t size : kSizes) {
    ExpectSameAsVsnprintf("plain text", size, "no conversion at all");
    ExpectSameAsVsnprintf("empty format", size, "%s", "");
    ExpectSameAsVsnprintf("typical", size, "server expired, name:%s age:%d", "zone-17-game-00423",
                          31);
    ExpectSameAsVsnprintf("int limits", size, "%d %i %d %u", INT_MIN, INT_MAX, 0, UINT_MAX);
    ExpectSameAsVsnprintf("long", size, "%ld %li %lu", LONG_MIN, LONG_MAX, ULONG_MAX);
    ExpectSameAsVsnprintf("long long", size, "%lld|%lli|%llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX);
    ExpectSameAsVsnprintf("size", size, "%zu %zd %zu", static_cast<size_t>(SIZE_MAX),
                          static_cast<std::ptrdiff_t>(-1), static_cast<size_t>(10));
    ExpectSameAsVsnprintf("characters", size, "%c%c%c", 'a', '\n', 'z');
    ExpectSameAsVsnprintf("a NUL character", size, "x%cy", '\0');
    ExpectSameAsVsnprintf("percent signs", size, "%%%d%%%%", 5);
    // Several rows from here on put a plain conversion before a less common one, so an argument
    // already used must be neither taken twice nor skipped.
    ExpectSameAsVsnprintf("flag", size, "%d and %-5d|", 1, 2);
    ExpectSameAsVsnprintf("width", size, "%s %8s|", "a", "b");
    ExpectSameAsVsnprintf("precision", size, "%s %.2s|", "a", "bcd");
    ExpectSameAsVsnprintf("star width", size, "%*d|", 6, 3);
    ExpectSameAsVsnprintf("hex", size, "%d %x %lx", 1, 255U, 4096UL);
    ExpectSameAsVsnprintf("short", size, "%hd %hu", -3, 65535);
    ExpectSameAsVsnprintf("floating point", size, "%d %f %g", 1, 0.5, 1e10);
    ExpectSameAsVsnprintf("null string", size, "%d [%s]", 4, g_null_text);
    ExpectSameAsVsnprintf("lone percent at the end", size, "%d %", 4);
  }
}

}  // namespace
