#include "standard_options.h"

#include <cstdio>

namespace tool_options {

// glibc and mingw-w64 both take an optind of 0 to mean a new scan, which
// also forgets where the last one stopped inside an argument.
void RestartOptionScan() { optind = 0; }

void PrintVersion(const char* program) { std::printf("%s %s\n", program, REGISTER_VERSION); }

}  // namespace tool_options
