#include "log/log_format.h"

#include "log/copy_chars.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

using SignedSize = std::make_signed<size_t>::type;

// Counts every character of the expansion but stores only those that fit
// in front of the NUL, as vsnprintf does.
class CutOutput {
 public:
  CutOutput(char* out, size_t size) : out_(out), size_(size) {}

  void Put(const char* text, size_t chars) {
    if (total_ + 1 < size_) {
      const size_t room = size_ - 1 - total_;
      CopyChars(out_ + total_, text, chars < room ? chars : room);
    }
    total_ += chars;
  }

  void PutUnsigned(unsigned long long value, bool negative) {
    char digits[24];
    char* const end = digits + sizeof(digits);
    char* first = end;
    do {
      *--first = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (negative) *--first = '-';
    Put(first, static_cast<size_t>(end - first));
  }

  void PutSigned(long long value) {
    // Negated as unsigned, so that the most negative value has its digits.
    const bool negative = value < 0;
    const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                  : static_cast<unsigned long long>(value);
    PutUnsigned(magnitude, negative);
  }

  int Finish() {
    if (size_ != 0) out_[total_ < size_ ? total_ : size_ - 1] = '\0';
    return total_ > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(total_);
  }

 private:
  char* const out_;
  const size_t size_;
  size_t total_ = 0;
};

enum class Length { kNone, kLong, kLongLong, kSize };

// The conversion after a '%' at `directive`; advances `directive` past it. False for
// anything not written by hand, the argument then perhaps already read.
bool PutConversion(const char*& directive, va_list& args, CutOutput& out) {
  Length length = Length::kNone;
  if (*directive == 'l') {
    ++directive;
    length = Length::kLong;
    if (*directive == 'l') {
      ++directive;
      length = Length::kLongLong;
    }
  } else if (*directive == 'z') {
    ++directive;
    length = Length::kSize;
  }
  const char conversion = *directive++;
  switch (conversion) {
    case 'd':
    case 'i':
      switch (length) {
        case Length::kNone:
          out.PutSigned(va_arg(args, int));
          return true;
        case Length::kLong:
          out.PutSigned(va_arg(args, long));
          return true;
        case Length::kLongLong:
          out.PutSigned(va_arg(args, long long));
          return true;
        case Length::kSize:
          out.PutSigned(va_arg(args, SignedSize));
          return true;
      }
      return false;
    case 'u':
      switch (length) {
        case Length::kNone:
          out.PutUnsigned(va_arg(args, unsigned int), false);
          return true;
        case Length::kLong:
          out.PutUnsigned(va_arg(args, unsigned long), false);
          return true;
        case Length::kLongLong:
          out.PutUnsigned(va_arg(args, unsigned long long), false);
          return true;
        case Length::kSize:
          out.PutUnsigned(va_arg(args, size_t), false);
          return true;
      }
      return false;
    case 's': {
      if (length != Length::kNone) return false;
      const char* text = va_arg(args, const char*);
      // What a null prints is the C library's own choice.
      if (text == nullptr) return false;
      out.Put(text, std::strlen(text));
      return true;
    }
    case 'c': {
      if (length != Length::kNone) return false;
      // A NUL character is stored and counted like any other.
      const char character = static_cast<char>(va_arg(args, int));
      out.Put(&character, 1);
      return true;
    }
    case '%':
      if (length != Length::kNone) return false;
      out.Put("%", 1);
      return true;
    default:
      return false;
  }
}

// False as soon as the format needs more than PutConversion writes.
bool FormatByHand(char* out, size_t size, const char* format, va_list& args, int* result) {
  CutOutput output(out, size);
  const char* at = format;
  while (*at != '\0') {
    const char* percent = std::strchr(at, '%');
    if (percent == nullptr) {
      output.Put(at, std::strlen(at));
      break;
    }
    output.Put(at, static_cast<size_t>(percent - at));
    at = percent + 1;
    if (!PutConversion(at, args, output)) return false;
  }
  *result = output.Finish();
  return true;
}

}  // namespace

int FormatLogText(char* out, size_t size, const char* format, va_list args) {
  va_list own;
  va_copy(own, args);
  int result = 0;
  const bool done = FormatByHand(out, size, format, own, &result);
  va_end(own);
  if (done) return result;
  return std::vsnprintf(out, size, format, args);
}
