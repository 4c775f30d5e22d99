#include "platform/core_dump.h"

#include <windows.h>
// dbghelp.h after windows.h, whose types it uses.
#include <dbghelp.h>

#include "platform/crash_state_windows.h"

namespace platform {

// The debug-help library loads module symbols only when asked: without
// this a full-memory dump first reads every module's symbols.
bool PrepareCoreDumps() {
  SymSetOptions(SYMOPT_DEFERRED_LOADS);
  return SymInitialize(GetCurrentProcess(), nullptr, FALSE) != 0;
}

DumpFile CreateDumpFile(const char* path) {
  const HANDLE file =
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoDumpFile;
  return reinterpret_cast<DumpFile>(file);
}

void CloseDumpFile(DumpFile file) {
  if (file != kNoDumpFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

// The writer reads the exception through the pointers, in this process's
// own memory.
bool WriteCoreDump(DumpFile file, const CrashState& failing, int failing_thread_id) {
  MINIDUMP_EXCEPTION_INFORMATION information;
  information.ThreadId = static_cast<DWORD>(failing_thread_id);
  information.ExceptionPointers = const_cast<EXCEPTION_POINTERS*>(&failing.pointers);
  information.ClientPointers = TRUE;
  return MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(),
                           reinterpret_cast<HANDLE>(file), MiniDumpWithFullMemory, &information,
                           nullptr, nullptr) != 0;
}

}  // namespace platform
