// The one seam between the service and the operating system.
//
// Everything the service needs from the system that the standard library and
// libevent do not give portably is asked for here, by what it means to the
// service. The rest of the code never asks which system it runs on.
// All functions may be called from any thread unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Full path of the running executable, symbolic links resolved; at most 256
// bytes. Empty when the path cannot be obtained.
std::string ExecutablePath();

// The configuration file that belongs to an executable: the path up to and
// including the first '.' of the executable's file name, followed by "ini";
// when the file name has no '.', the whole path followed by ".ini". Empty for
// an empty path (no configuration name can be formed).
std::string ConfigPathForExecutable(const std::string& executable_path);

// Prepares the process for network use: on Linux a write to a connection
// the peer has reset then fails with an error instead of ending the
// process, on Windows the socket library is started. Returns false when
// sockets cannot be used at all.
bool StartSockets();

struct LocalTime {
  int year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
  int millisecond;
};

// The local wall-clock time with milliseconds.
LocalTime LocalNow();

// The same local time, for a thread that stamps many lines a second: each
// thread converts the time to local time once per wall-clock second. A
// change of the process's time zone while it runs (TZ set again and tzset
// called) shows from the next second on, where LocalNow shows it at once.
LocalTime LocalNowForStamps();

// Nanoseconds on a clock that never goes back, from a start of its own:
// for how long something took. Cheap enough for the path of every read
// (no system call on Linux).
int64_t MonotonicNanoseconds();

// Pauses the calling thread.
void SleepMilliseconds(int milliseconds);

// Creates one directory; false when it could not be created (for instance
// because it exists already).
bool MakeDirectory(const char* path);

// Takes `bytes` of memory straight from the system, every byte zero; its
// pages use no memory until they are written. nullptr when none is left.
// Release it with ReleaseZeroedPages and the same size.
void* ReserveZeroedPages(size_t bytes);
void ReleaseZeroedPages(void* block, size_t bytes);
// Asks the system to back memory from ReserveZeroedPages with huge pages
// where it can, so that data spread over much memory costs fewer TLB
// misses. Only advice: nothing happens where the system has none to give.
void AdviseHugePages(void* block, size_t bytes);

// The `bytes` at `begin`, whole pages inside memory from ReserveZeroedPages,
// hold nothing the caller needs any more: the system may take their memory
// back at once. They stay usable; written again, they hold whatever was
// written, and read before that as anything (zero on Linux).
void DiscardPages(void* begin, size_t bytes);

// Sets `bytes` bytes at `begin`, inside memory from ReserveZeroedPages, to
// zero, as memset would; the whole pages among them are given back to the
// system instead of written, so they read as zero and take no memory until
// they are written again.
void ZeroAndReleasePages(void* begin, size_t bytes);

// True when users other than the file's owner and its group may read the
// file at `path` (a secret kept there is then exposed). False when it
// cannot be told, and always on Windows, whose access lists are no mode.
bool ReadableByOthers(const std::string& path);
// Bytes the heap (malloc, operator new) holds for the process that no
// allocation uses: what the process freed and the heap keeps for later
// allocations. 0 where the system does not tell.
size_t FreeHeapBytes();
// Gives the memory the heap holds free back to the system, as far as it
// can; allocations, live or later, are not affected. Its cost grows with
// the heap's free pieces (milliseconds for gigabytes): not for the path of
// a request. Loop thread or any other: the heap takes its own locks.
void GiveBackFreeHeap();
// Fills `bytes` bytes at `buffer` from the system's source of secure
// random numbers, waiting for it to be ready at boot if it must. False when
// the source gave less; the buffer's contents are then not random.
bool FillRandom(void* buffer, size_t bytes);

// The system's text for an error number of the C library (errno), as a
// log line names the reason of a failed file call: "No such file or
// directory".
std::string ErrorText(int error_number);

// True when `text` is a numeric IPv4 or IPv6 address ("127.0.0.1", "::1").
bool IsNumericAddress(const std::string& text);

// True when `text` names this machine only: "localhost", an IPv4 address in
// 127.0.0.0/8, ::1, or ::ffff: before a 127.0.0.0/8 address. Any other
// text, an empty one or one that names every interface included, is false.
bool IsLoopbackAddress(const std::string& text);

// After a failed start: when a person is at the console, asks for a key and
// waits for it; otherwise returns at once.
void WaitForKeyIfInteractive();

}  // namespace platform
