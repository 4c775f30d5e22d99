// The crash guard's own note in a Linux dump, which says why the dump was
// written; tools and the tests read it back.
#pragma once

#include <cstdint>

namespace platform {

// Owner name and type of the guard's note (ELF note header, then this owner
// with its terminating zero, then a CrashNote).
constexpr char kCrashNoteOwner[] = "CRASHGUARD";
constexpr std::uint32_t kCrashNoteType = 1;

// The guard's note as stored, little-endian, 32 bytes.
struct CrashNote {
  std::uint32_t reason;           // the guard's reason code; 0 for a fault
  std::int32_t signal;            // the signal that ended the failing thread, or 0
  std::uint64_t address;          // the fault's or capture point's code address
  std::int32_t thread_id;         // the failing thread
  std::int32_t threads_listed;    // threads the process had, the failing one included
  std::int32_t threads_recorded;  // of those, threads whose registers the dump holds
  std::int32_t reserved;
};
static_assert(sizeof(CrashNote) == 32, "the note's layout is read by tools");

}  // namespace platform
