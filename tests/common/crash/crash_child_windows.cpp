// A small program for the Windows crash guard's tests: installs the guard,
// then ends in the way its argument names, or reports what a later caller of
// SetUnhandledExceptionFilter gets back. It runs in the test's own
// directory, where the dump goes.
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crash/crash_dump.h"

namespace {

constexpr int kUnknownMode = 64;
constexpr int kStillRunning = 65;

// Both the pointer and the target are volatile: an optimiser that saw the
// null could otherwise drop the write as undefined.
void WriteThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

LONG WINAPI SomeoneElsesFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

// A request no heap can meet: the runtime's allocator fails it and, with
// the guard's new mode, calls the guard's new handler.
void AllocateTooMuch() {
  volatile size_t bytes = static_cast<size_t>(1) << 62;
  char* block = new char[bytes];
  block[0] = 1;
  std::printf("allocated %p\n", static_cast<void*>(block));
}

// A null destination for a checked copy of the runtime. The runtime of this
// build (msvcrt.dll) reports it to the invalid-parameter handler where the
// system's msvcrt.dll has that handler; where it has not (Wine's), the
// call only fails with EINVAL, and the handler is then called as that
// runtime would call it, through the getter of the handler just set.
void PassInvalidParameter() {
  const errno_t result = strcpy_s(nullptr, 0, "x");
  const _invalid_parameter_handler installed = _get_invalid_parameter_handler();
  std::printf("strcpy_s returned %d; reporting to the installed handler\n", result);
  std::fflush(stdout);
  if (installed != nullptr)
    installed(L"dest != NULL", L"strcpy_s", L"crash_child_windows.cpp", __LINE__, 0);
}

// A pure virtual call from the base's constructor, through a member the
// compiler cannot resolve statically.
struct Base {
  Base() { CallShape(); }
  virtual ~Base() = default;
  virtual void Shape() = 0;
  __attribute__((noinline)) void CallShape() { Shape(); }
};
struct Derived : Base {
  void Shape() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  CCrashDump* guard = nullptr;
  CCrashDump::Install(&guard);

  if (std::strcmp(mode, "second-filter") == 0) {
    const LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(SomeoneElsesFilter);
    const LPTOP_LEVEL_EXCEPTION_FILTER again = SetUnhandledExceptionFilter(nullptr);
    std::printf("previous filter %s, then %s\n", before == nullptr ? "null" : "set",
                again == nullptr ? "null" : "set");
    // Still the guard's filter: this fault must leave a dump.
    WriteThroughNull();
  } else if (std::strcmp(mode, "access-violation") == 0) {
    WriteThroughNull();
  } else if (std::strcmp(mode, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(mode, "allocation") == 0) {
    AllocateTooMuch();
  } else if (std::strcmp(mode, "invalid-parameter") == 0) {
    PassInvalidParameter();
  } else if (std::strcmp(mode, "sigterm") == 0) {
    std::raise(SIGTERM);
  } else if (std::strcmp(mode, "sigint") == 0) {
    std::raise(SIGINT);
  } else if (std::strcmp(mode, "pure-call") == 0) {
    Derived derived;
  } else if (std::strcmp(mode, "uninstalled-abort") == 0) {
    CCrashDump::Uninstall(guard);
    std::abort();
  } else {
    return kUnknownMode;
  }
  return kStillRunning;
}
