/*
 * Checks key names against a fixed table and finds a likely intended key for a name the table
 * lacks. WarnUnknownServiceKeys passes over exact matches and asks NearestServiceKey about the
 * rest, which compares by edit distance first and by shared beginning only when no key is close
 * enough. An unknown key costs a log line and adds to the returned count; nothing is rejected
 * here.
 */
#include "service_keys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/ini_config.h"
#include "log/log.h"

namespace {

// Order matters: both searches replace their candidate only on a strictly better score, so the
// earlier of two equals is suggested.
constexpr const char* kServiceKeys[] = {
    "addr",
    "port",
    "loop",
    "max_connections",
    "max_connections_per_address",
    "input_budget_mb",
    "output_budget_mb",
    "keepalive",
    "expire",
    "max_records",
    "records_budget_mb",
    "admin",
    "admin_token",
    "admin_token_file",
    "admin_open_without_token",
    "dump_on_stop",
    "store",
    "store_password",
    "store_password_file",
    "store_prefix",
    "store_load_timeout",
    "store_queue_max",
};

constexpr size_t kMostEdits = 2;
constexpr size_t kShortestPrefix = 3;

// Levenshtein distance over bytes, one row at a time.
size_t EditDistance(const std::string& from, const std::string& to) {
  std::vector<size_t> row(to.size() + 1);
  for (size_t column = 0; column <= to.size(); ++column) row[column] = column;
  for (size_t line = 1; line <= from.size(); ++line) {
    // The value up and to the left, saved before row[0] is overwritten; the one row holds both the
    // previous line and the current one.
    size_t diagonal = row[0];
    row[0] = line;
    for (size_t column = 1; column <= to.size(); ++column) {
      const size_t above = row[column];
      const size_t replace = diagonal + (from[line - 1] == to[column - 1] ? 0 : 1);
      row[column] = std::min({above + 1, row[column - 1] + 1, replace});
      diagonal = above;
    }
  }
  return row[to.size()];
}

bool PrefixOfEachOther(const std::string& key, const std::string& known) {
  const size_t shorter = std::min(key.size(), known.size());
  return shorter >= kShortestPrefix && key.compare(0, shorter, known, 0, shorter) == 0;
}

}  // namespace

bool IsServiceKey(const std::string& key) {
  for (const char* known : kServiceKeys)
    if (key == known) return true;
  return false;
}

const char* NearestServiceKey(const std::string& key) {
  // The limit is exclusive, hence the + 1: "prt" allows 3 / 2 = 1 edit, so it starts at 2 and
  // "port", one edit away, passes.
  const char* nearest = nullptr;
  // A short key is a few edits from many: "foo" is two from "loop".
  size_t nearest_edits = std::min(kMostEdits, key.size() / 2) + 1;
  for (const char* known : kServiceKeys) {
    const size_t edits = EditDistance(key, known);
    if (edits < nearest_edits) {
      nearest = known;
      nearest_edits = edits;
    }
  }
  if (nearest != nullptr) return nearest;
  // The longest shared start wins: `admin_token_path` meant `admin_token`
  // more likely than `admin`.
  size_t longest_shared = 0;
  for (const char* known : kServiceKeys) {
    const size_t shared = std::min(key.size(), std::strlen(known));
    // "store_pass" shares 5 bytes with "store", then 10 with "store_password";
    // "store_password_file" also shares 10 and does not replace it.
    if (shared > longest_shared && PrefixOfEachOther(key, known)) {
      nearest = known;
      longest_shared = shared;
    }
  }
  return nearest;
}

int WarnUnknownServiceKeys(const CIniConfig& reader, const char* section) {
  int unknown = 0;
  for (const std::string& key : reader.Keys(section)) {
    if (IsServiceKey(key)) continue;
    ++unknown;
    const char* nearest = NearestServiceKey(key);
    if (nearest != nullptr)
      LOG_WARN("CRegister::Init", "unknown key %s in [%s] (did you mean %s?)", key.c_str(), section,
               nearest);
    else
      LOG_WARN("CRegister::Init", "unknown key %s in [%s]", key.c_str(), section);
  }
  return unknown;
}
