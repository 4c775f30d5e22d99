// The memory areas of the running process that a dump copies, as the
// kernel lists them in /proc/self/maps.
//
// Reads into static storage; one reader at a time (the crash guard's lock).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr int kMaxDumpMappings = 8192;

struct Mapping {
  std::uint64_t start;
  std::uint64_t end;
  bool writable;
  bool executable;
};

// Fills `mappings` with the readable areas, in address order, leaving out
// those that cannot be copied safely or sensibly: the kernel's time-data
// pages (reading them raises SIGBUS), device memory, and areas of a
// terabyte or more. Returns the number filled, at most `capacity`; 0 when
// the list cannot be read. Async-signal-safe.
int ReadDumpableMappings(Mapping* mappings, int capacity);

// Reads up to `capacity` bytes of a small file such as one under /proc into
// `buffer`; returns the number read, 0 when it cannot be opened.
// Async-signal-safe: plain system calls, no allocation.
size_t ReadProcFile(const char* path, char* buffer, size_t capacity);

}  // namespace platform
