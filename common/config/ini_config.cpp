#include "config/ini_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Removes the first occurrence of `c` unless it stands at position 0.
void RemoveFirstUnlessLeading(std::string& text, char c) {
  const size_t at = text.find(c);
  if (at != std::string::npos && at != 0) text.erase(at, 1);
}

}  // namespace

bool CIniConfig::Load(const std::string& path, int* error_number) {
  sections_.clear();
  secret_cuts_.clear();
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    if (error_number != nullptr) *error_number = errno;
    return false;
  }

  // Key lines before the first header belong to the section with the empty
  // name and are kept like any other; a repeated header adds to the section
  // it names, keeping what was read before.
  std::string current;
  std::string line;
  int c;
  int number = 0;
  bool more = true;
  while (more) {
    line.clear();
    ++number;
    while ((c = std::fgetc(file)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    more = c != EOF;
    if (!more && line.empty()) break;
    // Text mode: a CR LF line end reads as LF.
    if (more && !line.empty() && line.back() == '\r') line.pop_back();
    if (!secret_keys_.empty()) NoteSecretCut(line, number, current);
    std::string section, key, value;
    if (!ParseLine(line, section, key, value)) continue;
    if (key.empty()) {
      current = section;
      sections_[current];
    } else {
      sections_[current][key] = value;
    }
  }
  // A path that opens but cannot be read (a directory, an I/O error) is no
  // configuration, not an empty one.
  const int read_error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (read_error != 0) {
    sections_.clear();
    secret_cuts_.clear();
    if (error_number != nullptr) *error_number = read_error;
    return false;
  }
  return true;
}

bool CIniConfig::ParseLine(const std::string& line, std::string& section, std::string& key,
                           std::string& value) {
  if (line.empty()) return false;
  size_t content_end = line.size();  // one past the last content character
  const size_t hash = line.find('#');
  if (hash == 0) return false;
  if (hash != std::string::npos) content_end = hash;

  const size_t open = line.find('[');
  const size_t close = line.find(']');
  if (open != std::string::npos && close != std::string::npos) {
    // A ']' before the '[' names the empty section.
    section = close > open ? line.substr(open + 1, close - open - 1) : std::string();
    return true;
  }

  const std::string body = line.substr(0, content_end);
  const size_t equals = body.find('=');
  if (equals == std::string::npos) return false;
  std::string parsed_key = body.substr(0, equals);
  Trim(parsed_key);
  if (parsed_key.empty()) return false;
  std::string parsed_value = body.substr(equals + 1);
  Trim(parsed_value);
  RemoveFirstUnlessLeading(parsed_value, '\r');
  RemoveFirstUnlessLeading(parsed_value, '\n');
  key = parsed_key;
  value = parsed_value;
  return true;
}

// Mirrors ParseLine's rules: a '#' at or before the '=' leaves no key line
// of this key, whatever follows; brackets anywhere make a header.
void CIniConfig::NoteSecretCut(const std::string& line, int number, const std::string& section) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return;
  const size_t hash = line.find('#');
  if (hash != std::string::npos && hash < equals) return;
  std::string key = line.substr(0, equals);
  Trim(key);
  if (secret_keys_.count(key) == 0) return;
  SecretCut cut = SecretCut::kNone;
  if (line.find('[') != std::string::npos && line.find(']') != std::string::npos)
    cut = SecretCut::kHeader;
  else if (hash != std::string::npos)
    cut = SecretCut::kComment;
  if (cut == SecretCut::kNone) return;
  secret_cuts_.try_emplace({section, key}, SecretLineCut{cut, number});
}

SecretLineCut CIniConfig::FindSecretCut(const std::string& section, const std::string& key) const {
  const auto found = secret_cuts_.find({section, key});
  return found != secret_cuts_.end() ? found->second : SecretLineCut{};
}

void CIniConfig::Trim(std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const size_t last = text.find_last_not_of(" \t");
  text = text.substr(first, last - first + 1);
}

const std::string* CIniConfig::Find(const std::string& section, const std::string& key) const {
  const auto found_section = sections_.find(section);
  if (found_section == sections_.end()) return nullptr;
  const auto found_key = found_section->second.find(key);
  if (found_key == found_section->second.end()) return nullptr;
  return &found_key->second;
}

std::vector<std::string> CIniConfig::Keys(const std::string& section) const {
  std::vector<std::string> keys;
  const auto found_section = sections_.find(section);
  if (found_section == sections_.end()) return keys;
  for (const auto& entry : found_section->second) keys.push_back(entry.first);
  return keys;
}

// The magnitude stops growing one past INT_MAX, which is still -INT_MIN.
int CIniConfig::LeadingInt(const std::string& text) {
  constexpr int64_t kPastIntMax = static_cast<int64_t>(INT_MAX) + 1;
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t magnitude = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at)
    magnitude = std::min(magnitude * 10 + (text[at] - '0'), kPastIntMax);
  if (negative) return static_cast<int>(-magnitude);
  return static_cast<int>(std::min(magnitude, static_cast<int64_t>(INT_MAX)));
}

bool CIniConfig::ParseWholeNumber(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  int64_t number = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return false;
    const int digit = c - '0';
    if (number > (INT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}
