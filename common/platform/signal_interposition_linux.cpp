/*
 * Stands in front of the C library's disposition calls: an entry point tests the signal's bit in
 * one atomic mask, then either answers without acting or calls the next definition of the same
 * name. The addresses of those definitions are cached in atomic slots, filled by a constructor
 * before main or by a call that finds its slot empty. RealSigaction shares the sigaction slot but
 * skips the mask, so it can still change a signal that ProtectSignal has marked.
 */
#include "platform/signal_interposition_linux.h"

#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <cstdint>

// Not declared by the C library's headers in this mode, but exported and
// used by older binaries; they must not be a way around the protection.
extern "C" int __sigaction(int, const struct sigaction*, struct sigaction*) noexcept;
extern "C" sighandler_t bsd_signal(int, sighandler_t) noexcept;

namespace platform {

namespace {

constexpr int kHighestSignal = 64;

// Signal n is bit n - 1, so signal 11 is bit 10 (0x400) and signal 64 is the top bit.
std::atomic<std::uint64_t> g_protected_signals{0};

using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);
using SignalFunction = sighandler_t (*)(int, sighandler_t);
using IgnoreFunction = int (*)(int);

// The next definitions after ours, found once. Looking them up takes the
// dynamic linker's lock, which a signal handler must not do, so they are
// found at start-up and, for calls that come before that, on first use.
struct NextDefinitions {
  std::atomic<void*> sigaction{nullptr};
  std::atomic<void*> signal{nullptr};
  std::atomic<void*> ssignal{nullptr};
  std::atomic<void*> bsd_signal{nullptr};
  std::atomic<void*> sysv_signal{nullptr};
  std::atomic<void*> sigset{nullptr};
  std::atomic<void*> sigignore{nullptr};
};

// Constant-initialized, so a call made before any constructor has run finds null slots, not
// garbage.
NextDefinitions g_next;

// RTLD_NEXT searches past this executable; an ordinary lookup could return our own definition and
// recurse. Threads that race here store the same address, so no lock is needed. A failed lookup
// leaves the slot null and is tried again on the next call.
template <typename Function>
Function Next(std::atomic<void*>& slot, const char* name) {
  void* found = slot.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = dlsym(RTLD_NEXT, name);
    slot.store(found, std::memory_order_release);
  }
  return reinterpret_cast<Function>(found);
}

bool IsProtected(int signal_number) {
  // Keeps the shift below within 0 to 63. Numbers outside the range count as unprotected, so the C
  // library gets to judge them.
  if (signal_number < 1 || signal_number > kHighestSignal) return false;
  const std::uint64_t bit = std::uint64_t{1} << (signal_number - 1);
  return (g_protected_signals.load(std::memory_order_acquire) & bit) != 0;
}

void ReportNoHandler(struct sigaction* previous) {
  if (previous == nullptr) return;
  memset(previous, 0, sizeof(*previous));
  previous->sa_handler = SIG_DFL;
}

sighandler_t ForwardSignal(std::atomic<void*>& slot, const char* name, int signal_number,
                           sighandler_t handler) {
  // Tested before the lookup, so a protected signal never reaches the dynamic linker. SIG_DFL
  // poses as the previous handler; SIG_ERR would signal failure.
  if (IsProtected(signal_number)) return SIG_DFL;
  const SignalFunction next = Next<SignalFunction>(slot, name);
  if (next == nullptr) return SIG_ERR;
  return next(signal_number, handler);
}

[[gnu::constructor]] void FindNextDefinitions() {
  Next<SigactionFunction>(g_next.sigaction, "sigaction");
  Next<SignalFunction>(g_next.signal, "signal");
  Next<SignalFunction>(g_next.ssignal, "ssignal");
  Next<SignalFunction>(g_next.bsd_signal, "bsd_signal");
  Next<SignalFunction>(g_next.sysv_signal, "sysv_signal");
  Next<SignalFunction>(g_next.sigset, "sigset");
  Next<IgnoreFunction>(g_next.sigignore, "sigignore");
}

}  // namespace

int RealSigaction(int signal_number, const struct sigaction* action, struct sigaction* previous) {
  const SigactionFunction next = Next<SigactionFunction>(g_next.sigaction, "sigaction");
  if (next == nullptr) return -1;
  return next(signal_number, action, previous);
}

void ProtectSignal(int signal_number) {
  if (signal_number < 1 || signal_number > kHighestSignal) return;
  // An atomic OR keeps marks that other threads set at the same moment. The disposition already in
  // place is left as it is.
  g_protected_signals.fetch_or(std::uint64_t{1} << (signal_number - 1), std::memory_order_acq_rel);
}

}  // namespace platform

extern "C" {

int sigaction(int signal_number, const struct sigaction* action,
              struct sigaction* previous) noexcept {
  // Also covers a pure query with a null action: the caller is told the default, not the handler
  // really installed.
  if (platform::IsProtected(signal_number)) {
    platform::ReportNoHandler(previous);
    return 0;
  }
  return platform::RealSigaction(signal_number, action, previous);
}

int __sigaction(int signal_number, const struct sigaction* action,
                struct sigaction* previous) noexcept {
  // Goes through the definition above, so the mask applies here too and no separate slot is
  // needed.
  return sigaction(signal_number, action, previous);
}

sighandler_t signal(int signal_number, sighandler_t handler) noexcept {
  return platform::ForwardSignal(platform::g_next.signal, "signal", signal_number, handler);
}

sighandler_t ssignal(int signal_number, sighandler_t handler) noexcept {
  return platform::ForwardSignal(platform::g_next.ssignal, "ssignal", signal_number, handler);
}

sighandler_t bsd_signal(int signal_number, sighandler_t handler) noexcept {
  return platform::ForwardSignal(platform::g_next.bsd_signal, "bsd_signal", signal_number, handler);
}

sighandler_t sysv_signal(int signal_number, sighandler_t handler) noexcept {
  return platform::ForwardSignal(platform::g_next.sysv_signal, "sysv_signal", signal_number,
                                 handler);
}

sighandler_t __sysv_signal(int signal_number, sighandler_t handler) noexcept {
  return sysv_signal(signal_number, handler);
}

sighandler_t sigset(int signal_number, sighandler_t disposition) noexcept {
  return platform::ForwardSignal(platform::g_next.sigset, "sigset", signal_number, disposition);
}

int sigignore(int signal_number) noexcept {
  if (platform::IsProtected(signal_number)) return 0;
  const auto next =
      platform::Next<platform::IgnoreFunction>(platform::g_next.sigignore, "sigignore");
  if (next == nullptr) return -1;
  return next(signal_number);
}

}  // extern "C"
