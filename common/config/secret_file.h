// A secret kept in a file of its own rather than in the configuration: the
// file's first line, every byte of it, so that a generated secret holding
// '#', '[' or blanks reads as it was written.
//
// Pure function over the file system; any thread.
#pragma once

#include <cstddef>
#include <string>

// Longer first lines are refused rather than cut: no request header could
// carry such a secret, and a file without a line break that runs on (a
// device, the wrong path) must not be read for ever.
constexpr size_t kMaxSecretBytes = 4096;

enum class SecretFileResult {
  kRead,
  kUnreadable,  // cannot be opened or read: *error_number holds errno
  kEmpty,       // the file, or its first line, holds no byte
  kTooLong,     // the first line holds more than kMaxSecretBytes bytes
};

// Reads the first line of the file at `path` into *secret: the bytes before
// the first CR or LF, or the whole file when it has neither. *secret is
// written only for kRead, *error_number only for kUnreadable.
SecretFileResult ReadSecretFile(const std::string& path, std::string* secret, int* error_number);
