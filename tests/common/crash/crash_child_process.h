// The crash test program (crash_child), which the tests run as a
// test_support::ChildProcess in a directory of their own.
#pragma once

#include <string>

namespace crash_test {

// Path of the built crash_child program.
std::string CrashChildPath();

}  // namespace crash_test
