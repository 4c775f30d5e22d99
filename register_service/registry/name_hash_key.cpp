#include "name_hash_key.h"

#include <chrono>
#include <cstdint>
#include <string_view>

#include "log/log.h"
#include "platform/platform.h"

namespace {

// Two clocks, the address of a stack slot, of a global and of code: under
// address randomization the addresses differ from run to run, and the
// clocks from one start to the next.
HashKey KeyFromClockAndAddresses() {
  static const int kGlobal = 0;
  const int stack_slot = 0;
  const uint64_t material[] = {
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&stack_slot)),
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&kGlobal)),
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&KeyFromClockAndAddresses)),
  };
  const std::string_view text(reinterpret_cast<const char*>(material), sizeof(material));
  // Spread through the hash itself, with two fixed keys, so that every bit
  // of the material reaches every bit of both halves.
  HashKey key{SipHash24(HashKey{1, 2}, text), SipHash24(HashKey{3, 4}, text)};
  if (key.k0 == 0 && key.k1 == 0) key.k0 = 1;
  return key;
}

}  // namespace

HashKey DrawHashKey(bool (*fill_random)(void* buffer, size_t bytes)) {
  uint64_t halves[2] = {0, 0};
  if (fill_random(halves, sizeof(halves)) && (halves[0] != 0 || halves[1] != 0))
    return HashKey{halves[0], halves[1]};
  LOG_ERROR("DrawHashKey",
            "no random key from the system, name hash keyed from the clock and addresses");
  return KeyFromClockAndAddresses();
}

const HashKey& ProcessHashKey() {
  static const HashKey key = DrawHashKey(&platform::FillRandom);
  return key;
}
