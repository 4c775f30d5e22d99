// Reads back what a test needs from a dump: its threads in order, the crash
// guard's note, and the memory areas it describes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crash_note_linux.h"

namespace crash_test {

struct CoreFile {
  // A 64-bit little-endian ELF core file whose notes could be walked.
  bool valid = false;
  // Thread ids of the status notes, in file order (the first is the thread a
  // debugger starts in).
  std::vector<int> thread_ids;
  // Signal number of the signal-information note, 0 when absent.
  int signal_info_signal = 0;
  bool has_crash_note = false;
  platform::CrashNote crash_note{};
  int memory_areas = 0;
};

CoreFile ReadCoreFile(const std::string& path);

// Names in `directory` of the form "[register]DUMP<17 digits>.dmp".
std::vector<std::string> DumpFilesIn(const std::string& directory);

// Runs gdb in batch mode on `executable` and `dump` with `commands`, and
// returns what it printed (standard output and error).
std::string RunGdb(const std::string& executable, const std::string& dump,
                   const std::vector<std::string>& commands);

}  // namespace crash_test
