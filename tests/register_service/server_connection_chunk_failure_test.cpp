// A slot chunk the system refuses to map is handled as a failed operator new:
// the installed new-handler is called and the mapping retried while it
// returns; with no handler the process aborts. Each case runs in a child
// process whose address space is capped just above what it already maps, so
// the next chunk cannot fit.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <new>

#include "server_connection.h"
#include "test_support.h"

namespace {

// Room left under the cap: enough for small allocations, far less than one
// chunk of 64 slots (64 MiB and more).
constexpr rlim_t kHeadroomBytes = 16 * 1048576;

enum ChildExit : int { kGrown = 0, kWrongOutcome = 1, kNoCap = 2 };

rlim_t MappedBytes() {
  unsigned long long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  const int read = std::fscanf(statm, "%llu", &pages);
  std::fclose(statm);
  return read == 1 ? static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) : 0;
}

bool CapAddressSpace(rlim_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

bool LiftAddressSpaceCap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Fills the first chunk, caps the address space and adds one connection
// more, which needs a second chunk.
void FillAndGrowUnderACap(CServerConnection* slots) {
  for (int32_t conn_id = 1; conn_id <= kSlotsPerChunk; ++conn_id)
    slots->AddServer(conn_id, "127.0.0.1", 40000);
  const rlim_t mapped = MappedBytes();
  if (mapped == 0 || !CapAddressSpace(mapped + kHeadroomBytes)) _exit(kNoCap);
  slots->AddServer(kSlotsPerChunk + 1, "127.0.0.1", 40000);
}

int g_handler_calls = 0;

// Frees what was asked for, as a handler that has memory to give back would.
void LiftingHandler() {
  ++g_handler_calls;
  LiftAddressSpaceCap();
}

TEST(ServerConnectionChunkFailureDeathTest, CallsTheNewHandlerAndRetriesWhileItReturns) {
  EXPECT_EXIT(
      {
        test_support::LogCapture log;
        CServerConnection slots(nullptr, nullptr, nullptr);
        std::set_new_handler(LiftingHandler);
        FillAndGrowUnderACap(&slots);
        const bool right =
            g_handler_calls == 1 && slots.slot_count() == 2 * kSlotsPerChunk &&
            slots.SlotOf(kSlotsPerChunk + 1) == kSlotsPerChunk &&
            log.Count("ERROR, (CServerConnection::Grow) slot chunk could not be mapped, bytes:") ==
                1;
        _exit(right ? kGrown : kWrongOutcome);
      },
      ::testing::ExitedWithCode(kGrown), "");
}

TEST(ServerConnectionChunkFailureDeathTest, AbortsWithoutANewHandler) {
  EXPECT_EXIT(
      {
        CServerConnection slots(nullptr, nullptr, nullptr);
        std::set_new_handler(nullptr);
        FillAndGrowUnderACap(&slots);
        _exit(kWrongOutcome);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
