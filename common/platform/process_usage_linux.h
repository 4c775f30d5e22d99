// The part of ReadProcessUsage that only Linux has, for its tests.
#pragma once

#include <cstdint>

namespace platform {

// The descriptors open now, counted by walking /proc/self/fd: what
// ReadProcessUsage falls back to on kernels that do not give the count as
// the directory's size. -1 when /proc cannot be read.
int64_t CountDescriptorEntries();

}  // namespace platform
