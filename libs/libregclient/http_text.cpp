/*
 * Implements the token, case and blank rules for header text, with no locale involved.
 */
#include "http_text.h"

namespace regclient {

bool IsTokenChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // A non-blank exists by now, so the second search cannot fail; for " a b " this keeps "a b".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace regclient
