// Reading a secret of the configuration: the key that holds it inline and
// the key that names a file holding it instead (`admin_token`,
// `admin_token_file`).
//
// A secret read wrongly fails open: a token cut by the comment rule to
// nothing leaves the admin interface to everyone, one cut short accepts a
// shorter guess. So every doubt refuses the start, and no line written
// here ever holds the secret. Main thread, while the service starts.
#pragma once

#include <string>

class CIniConfig;

// A secret and where it may be configured.
struct SecretKeyNames {
  const char* key;       // holds the secret itself
  const char* file_key;  // names a file whose first line is the secret
};

// Reads the secret of `names` in `section` of `reader`, which was told
// before its Load that `names.key` is a secret (DeclareSecretKey), into
// *secret; empty when neither key is present. False, with one ERROR line
// naming the key and the reason (never the secret), when a line of the key
// was cut by a comment or read as a header, the key is present but empty,
// both keys are present, or the file is empty, unreadable (the line names
// the path and the system's reason) or has a first line too long. A file
// that others may read is used, with a WARN line.
bool ReadSecret(const CIniConfig& reader, const char* section, const SecretKeyNames& names,
                std::string* secret);
