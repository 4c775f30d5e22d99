// The options every tool of the project answers alike: --help prints the
// tool's usage and --version one line, "NAME VERSION", the version of the
// project the build was made from; both on standard output, after which
// the tool does nothing else and exits 0.
//
// The tools read their command lines with getopt_long; the two entries
// below go into their option tables, each with the code the tool wants
// back. Free functions; the main thread, as getopt's own state is global.
#pragma once

#include <getopt.h>

namespace tool_options {

constexpr option HelpOption(int code) { return option{"help", no_argument, nullptr, code}; }
constexpr option VersionOption(int code) { return option{"version", no_argument, nullptr, code}; }

// Makes the next getopt_long call begin a new scan at argv[1], whatever an
// earlier scan (of another command line) left behind.
void RestartOptionScan();

// "NAME VERSION" and a line feed on standard output.
void PrintVersion(const char* program);

}  // namespace tool_options
