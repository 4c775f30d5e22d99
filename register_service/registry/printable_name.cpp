#include "printable_name.h"

#include <cstdint>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsPrintable(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E && byte != '\\'; }

// Writes the form of `byte` at `out`; the end.
char* WritePrintable(uint8_t byte, char* out) {
  if (IsPrintable(byte)) {
    *out++ = static_cast<char>(byte);
    return out;
  }
  *out++ = '\\';
  *out++ = 'x';
  *out++ = kHexDigits[byte >> 4];
  *out++ = kHexDigits[byte & 0x0F];
  return out;
}

}  // namespace

void WritePrintableForLog(std::string_view text, PrintableForm* form) {
  char* const begin = form->text;
  char* out = begin;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (static_cast<size_t>(out - begin) + (IsPrintable(byte) ? 1 : 4) > kMaxPrintableChars) {
      for (const char dot : {'.', '.', '.'}) *out++ = dot;
      break;
    }
    out = WritePrintable(byte, out);
  }
  *out = '\0';
}

// Every byte of the form is printable, so the text ends at its NUL.
std::string PrintableForLog(std::string_view text) {
  PrintableForm form;
  WritePrintableForLog(text, &form);
  return form.text;
}
