// CIniConfig: an INI-style file read into section -> key -> value.
//
// Lines are plain bytes; names and keys match exactly (case-sensitive). The
// reader knows no section or key of its own: the service makes one while it
// starts, on the main thread, loads its configuration file, asks for the
// values it needs and drops it.
//
// The comment and header rules cut a value silently: `key=ab#cd` reads "ab",
// and `key=a[b]c` is a header naming the section "b". A cut address or
// count shows as a wrong setting; a cut secret fails open, read empty or
// short. So the reader can be told which keys hold secrets, and it notes
// every line of such a key that one of the rules cut, for the service to
// refuse; the table itself reads the same either way.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// How a line of a secret key was cut.
enum class SecretCut {
  kNone,
  kComment,  // a '#' after the '=' began a comment
  kHeader,   // a '[' and a ']' made the whole line a section header
};

// The first cut line of a secret key in a section: how, and its number
// (the file's first line is 1).
struct SecretLineCut {
  SecretCut cut = SecretCut::kNone;
  int line = 0;
};

class CIniConfig {
 public:
  // Keys whose values are secrets, in any section; kept across Loads. Tell
  // the reader before Load.
  void DeclareSecretKey(const std::string& key) { secret_keys_.insert(key); }

  // The first line of secret `key` in `section` that a comment or header
  // rule cut, as of the last Load; cut kNone when none was. A line of the
  // key counts where its text before the first '=' is the key, blanks
  // aside, and no '#' stands before that '='. A header line counts under
  // the section that was current before it.
  SecretLineCut FindSecretCut(const std::string& section, const std::string& key) const;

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

  // The keys of `section` as of the last Load, each once, in byte order;
  // empty when the section is missing.
  std::vector<std::string> Keys(const std::string& section) const;

 private:
  // Notes the cut of `line` (number `number`) when it is one of a secret
  // key, in `section`.
  void NoteSecretCut(const std::string& line, int number, const std::string& section);

  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::set<std::string> secret_keys_;
  // (section, key) -> the first cut line.
  std::map<std::pair<std::string, std::string>, SecretLineCut> secret_cuts_;
};
