// The two programming errors the C++ runtime reports through hooks rather
// than signals: a call of a pure virtual function, and an invalid argument
// given to one of the platform layer's checked functions.
//
// Process-wide hooks, set by the crash guard at installation from one
// thread. The hooks run on the thread that made the error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Called on a pure virtual call. When it returns (or none is set), the
// runtime's usual end follows: a message on standard error and
// std::terminate().
using PureCallHandler = void (*)();

// Sets the pure-call hook and returns the one it replaces (nullptr: none).
PureCallHandler SetPureCallHandler(PureCallHandler handler);

// Called when a checked function receives an argument it cannot work with.
// The texts name the check, the function, the source file and line; the
// last word is reserved and 0. When it returns, the checked function fails
// as its contract says.
using InvalidParameterHandler = void (*)(const char* expression, const char* function,
                                         const char* file, unsigned line, std::uintptr_t reserved);

// Sets the invalid-parameter hook and returns the one it replaces (nullptr:
// none).
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler);

// Reports an invalid argument to the hook. With no hook set, the process
// aborts after writing the expression to standard error, as a runtime with
// checked functions does by default.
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
