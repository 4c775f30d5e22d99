// The programming errors the C++ runtime reports through hooks rather than
// signals: a call of a pure virtual function, an allocation that cannot be
// met, and an invalid argument given to a checked function (the platform
// layer's own, and on Windows the C runtime's).
//
// Process-wide hooks, set by the crash guard at installation from one
// thread. The hooks run on the thread that made the error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Makes the runtime's own ends of a process (abort(), a pure call whose hook
// returned) report as a service needs: a message on standard error rather
// than a window someone must close, and abort() a fault report where the
// runtime has one. Call once at installation, before setting the hooks.
// The Linux runtime does so already, and there this does nothing.
void PrepareRuntimeForCrashes();

// Called on a pure virtual call. When it returns (or none is set), the
// runtime's usual end for one follows and the process aborts.
using PureCallHandler = void (*)();

// Sets the pure-call hook and returns the one it replaces (nullptr: none).
PureCallHandler SetPureCallHandler(PureCallHandler handler);

// Called when an allocation of the C++ runtime (new) fails; on Windows, one
// of the C runtime's (malloc) as well. A handler that returns must have
// removed itself first (SetNewFailureHandler(nullptr)): the allocation then
// fails as with no handler, new throwing std::bad_alloc.
using NewFailureHandler = void (*)();

// Sets the allocation-failure hook and returns the one it replaces
// (nullptr: none).
NewFailureHandler SetNewFailureHandler(NewFailureHandler handler);

// Called when a checked function receives an argument it cannot work with.
// The texts name the check, the function, the source file and line (empty
// where the runtime that reports it does not say); the last word is
// reserved and 0. When it returns, the checked function fails as its
// contract says.
using InvalidParameterHandler = void (*)(const char* expression, const char* function,
                                         const char* file, unsigned line, std::uintptr_t reserved);

// Sets the invalid-parameter hook and returns the one it replaces (nullptr:
// none).
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler);

// Reports an invalid argument to the hook. With no hook set, the system's
// own outcome follows: Linux writes the expression to standard error and
// aborts, as a runtime with checked functions does by default; on Windows
// this returns and the checked function fails.
void ReportInvalidParameter(const char* expression, const char* function, const char* file,
                            unsigned line);

// Formats like snprintf into `buffer` of `size` bytes, cutting the text to
// fit. A null buffer, a size of 0 or a null format is reported to the
// invalid-parameter hook; if the hook returns, the result is -1 and nothing
// is written. Otherwise the result is the number of characters written,
// without the terminating zero; a cut text is not an error.
int FormatText(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace platform
