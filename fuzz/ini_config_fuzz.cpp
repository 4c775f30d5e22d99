// Feeds whole files to the INI reader. The bytes go through a memory-backed
// file so that the real Load path (fopen, line splitting) is what runs.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/ini_config.h"

namespace {

int MemoryFile() {
  static const int fd = memfd_create("ini_config_fuzz", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = MemoryFile();
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  CIniConfig config;
  config.DeclareSecretKey("admin_token");
  if (!config.Load(path)) __builtin_trap();
  // Declaring a secret changes nothing the table holds, and only a '#' or
  // a bracket can cut a line.
  CIniConfig undeclared;
  if (!undeclared.Load(path)) __builtin_trap();
  const std::string* token = config.Find("registration service", "admin_token");
  const std::string* plain_token = undeclared.Find("registration service", "admin_token");
  if ((token == nullptr) != (plain_token == nullptr) ||
      (token != nullptr && *token != *plain_token))
    __builtin_trap();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find_first_of("#[]") == std::string::npos &&
      config.FindSecretCut("registration service", "admin_token").cut != SecretCut::kNone)
    __builtin_trap();
  // Any stored text read as a number must be atoi's reading of it, held at
  // the bounds of int instead of wrapping round.
  const std::string* stored = config.Find("registration service", "port");
  if (stored == nullptr) return 0;
  const long long read = std::strtoll(stored->c_str(), nullptr, 10);
  if (CIniConfig::LeadingInt(*stored) !=
      static_cast<int>(std::clamp<long long>(read, INT_MIN, INT_MAX)))
    __builtin_trap();
  return 0;
}
