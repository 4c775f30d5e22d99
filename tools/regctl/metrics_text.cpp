/*
 * Parses the text line by line with a Cursor, a position that moves forward over a view of one
 * line. ReadMetrics hands each line to ReadSample, which reads a name, optional labels and a value
 * in that order, and keeps the samples that parsed. FindMetric then searches the result from the
 * front.
 */
#include "metrics_text.h"

#include <algorithm>

namespace regctl {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == ':'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A cursor over one line.
struct Cursor {
  std::string_view line;
  std::size_t at = 0;

  bool Done() const { return at >= line.size(); }
  // '\0' stands for the end of the line, so callers can compare without a bounds check.
  char Peek() const { return Done() ? '\0' : line[at]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at;
    return true;
  }
  void SkipBlanks() {
    while (!Done() && IsBlank(line[at])) ++at;
  }
  // A metric name also allows ':', a label name does not.
  std::string Name(bool colons) {
    const std::size_t start = at;
    // An empty result means that no name starts here, and the cursor has not moved. On "job:up"
    // the result is "job:up" with colons and "job" without.
    if (!IsNameStart(Peek()) && !(colons && Peek() == ':')) return {};
    while (!Done() && IsNameChar(line[at]) && (colons || line[at] != ':')) ++at;
    return std::string(line.substr(start, at - start));
  }
  std::string Word() {
    const std::size_t start = at;
    while (!Done() && !IsBlank(line[at])) ++at;
    return std::string(line.substr(start, at - start));
  }
};

// A quoted label value, with the escapes \\, \" and \n.
bool ReadQuoted(Cursor* cursor, std::string* value) {
  if (!cursor->Take('"')) return false;
  while (!cursor->Done()) {
    const char c = cursor->line[cursor->at++];
    if (c == '"') return true;
    if (c != '\\') {
      *value += c;
      continue;
    }
    const char escaped = cursor->Peek();
    // A backslash that ends the line fails here too, since Peek then gives '\0'.
    if (escaped != '\\' && escaped != '"' && escaped != 'n') return false;
    *value += escaped == 'n' ? '\n' : escaped;
    ++cursor->at;
  }
  // The line ended before the closing quote.
  return false;
}

bool ReadLabels(Cursor* cursor, MetricSample* sample) {
  if (!cursor->Take('{')) return true;
  for (;;) {
    cursor->SkipBlanks();
    // Checked at the start of each round, so both {} and a trailing comma, as in {a="1",}, are
    // accepted.
    if (cursor->Take('}')) return true;
    std::pair<std::string, std::string> label;
    label.first = cursor->Name(false);
    cursor->SkipBlanks();
    if (label.first.empty() || !cursor->Take('=')) return false;
    cursor->SkipBlanks();
    if (!ReadQuoted(cursor, &label.second)) return false;
    sample->labels.push_back(std::move(label));
    cursor->SkipBlanks();
    // The closing brace is only peeked at and left for the check at the top of the loop.
    if (!cursor->Take(',') && cursor->Peek() != '}') return false;
  }
}

bool ReadSample(std::string_view line, MetricSample* sample) {
  Cursor cursor{line};
  cursor.SkipBlanks();
  sample->name = cursor.Name(true);
  if (sample->name.empty() || !ReadLabels(&cursor, sample)) return false;
  cursor.SkipBlanks();
  // Ends at the next blank, so a timestamp is left unread: "up 1 1700" gives "1".
  sample->value = cursor.Word();
  return !sample->value.empty();
}

bool HasLabel(const MetricSample& sample, std::string_view label, std::string_view value) {
  return std::any_of(sample.labels.begin(), sample.labels.end(),
                     [&](const auto& pair) { return pair.first == label && pair.second == value; });
}

}  // namespace

std::vector<MetricSample> ReadMetrics(std::string_view text) {
  std::vector<MetricSample> samples;
  while (!text.empty()) {
    // A last line without a line feed makes find return npos, which min turns into the text's
    // size.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // On such a last line end + 1 is past the end, and remove_prefix must not go beyond the size.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    MetricSample sample;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (ReadSample(line, &sample)) samples.push_back(std::move(sample));
  }
  return samples;
}

// The pointer leads into `samples`, so it holds only while that vector is neither changed nor
// destroyed.
const std::string* FindMetric(const std::vector<MetricSample>& samples, std::string_view name,
                              std::string_view label, std::string_view label_value) {
  for (const MetricSample& sample : samples)
    if (sample.name == name && (label.empty() || HasLabel(sample, label, label_value)))
      return &sample.value;
  return nullptr;
}

}  // namespace regctl
