// The bytes of one Redis command, as the protocol writes it: an array of
// binary-safe strings (NUL bytes and all).
#pragma once

#include <string>
#include <vector>

// Empty when argv is empty or the formatter has no memory.
std::string FormatRedisCommand(const std::vector<std::string>& argv);
