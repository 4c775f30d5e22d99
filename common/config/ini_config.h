// CIniConfig: an INI-style file read into section -> key -> value.
//
// Lines are plain bytes; names and keys match exactly (case-sensitive). The
// service makes one reader while it starts, on the main thread, loads its
// configuration file, asks for the values of its section and drops it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class CIniConfig {
 public:
  // Empties the table, then reads the file. False when the file cannot be
  // opened (the table stays empty); true otherwise, whatever the file holds.
  bool Load(const std::string& path);

  // True for a section header (only `section` is written) and for a valid key
  // line (only `key` and `value` are written); false for any other line.
  static bool ParseLine(const std::string& line, std::string& section, std::string& key,
                        std::string& value);

  // Strips leading and trailing blanks and tabs in place.
  static void Trim(std::string& text);

  // Value of "addr" in section "registration service"; empty when missing.
  std::string GetAddr() const;
  // Value of "port" in section "registration service" read as atoi reads
  // it (leading blanks, a sign, the digits up to the first other character;
  // 0 without digits), but held at the bounds of int instead of wrapping
  // round; `fallback` when the section or key is missing.
  int GetPort(int fallback) const;

  // Value of "loop" in section "registration service"; empty when missing.
  std::string GetLoop() const;

  // Value of `key` in section "registration service"; empty when missing.
  std::string GetServiceValue(const std::string& key) const;

  // True, with `*value` set, when `text` is nothing but decimal digits (at
  // least one) and the number fits int64_t; false otherwise, `*value`
  // untouched.
  static bool ParseWholeNumber(const std::string& text, int64_t* value);

  // Any value; null when the section or the key is missing.
  const std::string* Find(const std::string& section, const std::string& key) const;

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
};
