// regctl's exit statuses, and its one way of failing: a line on standard
// error and status 2.
#pragma once

#include <cstdio>
#include <string>

namespace regctl {

constexpr int kExitOk = 0;
// get: not found or not ready; set: res other than 1; del: not found.
constexpr int kExitNotAvailable = 1;
constexpr int kExitError = 2;  // usage, connection or protocol error

inline int Fail(const std::string& line) {
  std::fprintf(stderr, "regctl: %s\n", line.c_str());
  return kExitError;
}

}  // namespace regctl
