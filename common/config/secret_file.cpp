#include "config/secret_file.h"

#include <cerrno>
#include <cstdio>
#include <utility>

// Binary mode: a CR is a byte of the file to stop at, on every system.
SecretFileResult ReadSecretFile(const std::string& path, std::string* secret, int* error_number) {
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error_number = errno;
    return SecretFileResult::kUnreadable;
  }
  std::string line;
  int c;
  while ((c = std::fgetc(file)) != EOF && c != '\n' && c != '\r' && line.size() <= kMaxSecretBytes)
    line.push_back(static_cast<char>(c));
  // A directory opens on some systems and fails on the first read.
  const int read_error = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(file);
  if (read_error != 0) {
    *error_number = read_error;
    return SecretFileResult::kUnreadable;
  }
  if (line.size() > kMaxSecretBytes) return SecretFileResult::kTooLong;
  if (line.empty()) return SecretFileResult::kEmpty;
  *secret = std::move(line);
  return SecretFileResult::kRead;
}
