// CIniConfig: an INI-style file read into section -> key -> value.
//
// Lines are plain bytes; names and keys match exactly (case-sensitive). The
// reader knows no section or key of its own: the service makes one while it
// starts, on the main thread, loads its configuration file, asks for the
// values it needs and drops it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class CIniConfig {
 public:
  // Empties the table, then reads the file. False when the file cannot be
  // opened or read (a directory, say; the table stays empty), with the
  // system's error number (errno) in *error_number when that is not null;
  // true otherwise, whatever the file holds.
  bool Load(const std::string& path, int* error_number = nullptr);

  // True for a section header (only `section` is written) and for a valid key
  // line (only `key` and `value` are written); false for any other line.
  static bool ParseLine(const std::string& line, std::string& section, std::string& key,
                        std::string& value);

  // Strips leading and trailing blanks and tabs in place.
  static void Trim(std::string& text);

  // `text` read as atoi reads it (leading blanks, a sign, the digits up to
  // the first other character; 0 without digits), but held at the bounds of
  // int instead of wrapping round.
  static int LeadingInt(const std::string& text);

  // True, with `*value` set, when `text` is nothing but decimal digits (at
  // least one) and the number fits int64_t; false otherwise, `*value`
  // untouched.
  static bool ParseWholeNumber(const std::string& text, int64_t* value);

  // Any value; null when the section or the key is missing.
  const std::string* Find(const std::string& section, const std::string& key) const;

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
};
