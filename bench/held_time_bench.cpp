// What timing each read callback costs the engine's read path: the clock
// read alone, the two reads and the count of one span as DeliverChunk does
// them, and, for scale, one whole read through the real engine on loopback
// (a peer's send, the wait, the receive and the callback), which pays that
// cost once.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "network/held_time_histogram.h"
#include "network/network.h"
#include "platform/platform.h"

namespace {

void BM_MonotonicClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::MonotonicNanoseconds());
}
BENCHMARK(BM_MonotonicClockRead);

void BM_TimedReadCallbackOverhead(benchmark::State& state) {
  HeldTimeHistogram held;
  for (auto _ : state) {
    const int64_t began = platform::MonotonicNanoseconds();
    held.Observe(platform::MonotonicNanoseconds() - began);
  }
  benchmark::DoNotOptimize(held.sum_nanoseconds);
}
BENCHMARK(BM_TimedReadCallbackOverhead);

struct Reads {
  uint64_t chunks = 0;
  static bool OnAccept(void*, int, int, const char*, int32_t) { return true; }
  static bool OnClose(void*, int, const char*, int32_t) { return true; }
  static bool OnRead(void* owner, int, const char*, uint64_t) {
    ++static_cast<Reads*>(owner)->chunks;
    return true;
  }
};

// One byte sent, then passes until its callback ran: the smallest read a
// peer can cause, so the fixed costs weigh most.
void BM_LoopbackReadThroughTheEngine(benchmark::State& state) {
  platform::StartSockets();
  CNetWork engine(WriteTiming::kAfterRead);
  Reads reads;
  const int listener =
      engine.StartServer("127.0.0.1", 0, &Reads::OnAccept, &Reads::OnClose, &Reads::OnRead, &reads);
  evutil_socket_t pair = -1;
  if (listener < 0 || (pair = socket(AF_INET, SOCK_STREAM, 0)) < 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(engine.GetServerPort(listener)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(pair, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  while (engine.accepted_alive() == 0) engine.Dispatch(true);
  for (auto _ : state) {
    const uint64_t before = reads.chunks;
    if (send(pair, "x", 1, 0) != 1) {
      state.SkipWithError("send failed");
      break;
    }
    while (reads.chunks == before) engine.Dispatch(false);
  }
  evutil_closesocket(pair);
  state.counters["timed"] = static_cast<double>(engine.counters().read_held.total());
}
BENCHMARK(BM_LoopbackReadThroughTheEngine);

}  // namespace
