/*
 * Hands out the crash test program's path, which CRASH_CHILD_PATH supplies.
 */
#include "crash_child_process.h"

namespace crash_test {

std::string CrashChildPath() { return CRASH_CHILD_PATH; }

}  // namespace crash_test
