/*
 * Turns an argument list into wire bytes by lending hiredis pointers and lengths, then copying its
 * buffer into a string.
 */
#include "redis_command.h"

#include <hiredis/hiredis.h>

std::string FormatRedisCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string();
  std::vector<const char*> parts;
  std::vector<size_t> lengths;
  parts.reserve(argv.size());
  lengths.reserve(argv.size());
  for (const std::string& arg : argv) {
    parts.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), parts.data(),
                                            lengths.data());
  if (length < 0 || formatted == nullptr) return std::string();
  // Taking the length from hiredis keeps NUL bytes inside arguments; the copy must precede the
  // free.
  std::string bytes(formatted, static_cast<size_t>(length));
  redisFreeCommand(formatted);
  return bytes;
}
