// The keys the section [registration service] may hold: the one table the
// service checks a configuration's keys against, so that a key it does not
// know (a typo such as `expiry` or `admn`) is named at start instead of
// passing in silence. Every key any part of the service reads is listed in
// service_keys.cpp, including those only some builds read.
//
// Plain functions over constant data; any thread.
#pragma once

#include <string>

class CIniConfig;

// True when `key` is one of the section's keys.
bool IsServiceKey(const std::string& key);

// The known key nearest to `key`: the one with the fewest single-byte
// edits (insert, delete, replace), when that is at most 2 and at most half
// the length of `key` ("admn" -> "admin", not "foo" -> "loop"); or else,
// of the keys that begin with `key` or that `key` begins with, the shorter
// of the two at least 3 bytes long, the one sharing the longest start with
// it ("admin_token_path" -> "admin_token"). Ties go to the earlier key in
// the table. nullptr when none is close.
const char* NearestServiceKey(const std::string& key);

// One WARN line for each key of `section` in `reader` that is not a
// service key, naming it and, when there is one, the nearest known key;
// never a value, which may be a secret. Returns the number of such keys.
int WarnUnknownServiceKeys(const CIniConfig& reader, const char* section);
