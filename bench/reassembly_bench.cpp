// Frames per second through CServerConnection::ReceiveData and the
// dispatch behind it (lookup, JSON answer, reply serialized into the send
// buffer), on an engine that only counts what it is handed.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_registry.h"
#include "register.h"
#include "register_test_access.h"
#include "s2s.pb.h"
#include "s2s_frame.h"
#include "server_connection.h"

namespace {

constexpr int kConnId = 1;
constexpr int kFramesPerChunk = 64;

std::string Frame(uint32_t msg_id, const std::string& body) {
  return s2s::EncodeFrame(msg_id, body);
}

// A controller with one connection and one "OPEN" server, so every lookup
// takes the longest answer path.
class Service {
 public:
  Service() : engine(new CCountingNetWork()), controller(std::unique_ptr<INetWork>(engine)) {
    controller.on_accept(0, kConnId, "127.0.0.1", 40000);
    s2s::SetStateRequest report;
    report.set_val(R"({"server":"zone1","addr":"10.0.0.7","port":7001,"state":"OPEN","time":1})");
    Feed(Frame(s2s::kSetStateRequest, report.SerializeAsString()));
    s2s::GetStateRequest lookup;
    lookup.set_name("zone1");
    lookup_frame = Frame(s2s::kGetStateRequest, lookup.SerializeAsString());
  }
  void Feed(const std::string& bytes) {
    CRegisterTestAccess::receive_slots(controller)
        .ReceiveData(kConnId, bytes.data(), static_cast<int32_t>(bytes.size()));
  }

  CCountingNetWork* engine;  // owned by controller
  CRegister controller;
  std::string lookup_frame;
};

void BM_SingleLookupPerChunk(benchmark::State& state) {
  Service service;
  for (auto _ : state) service.Feed(service.lookup_frame);
  state.SetItemsProcessed(service.engine->sends - 1);
}
BENCHMARK(BM_SingleLookupPerChunk);

void BM_SixtyFourLookupsPerChunk(benchmark::State& state) {
  Service service;
  std::string chunk;
  for (int i = 0; i < kFramesPerChunk; ++i) chunk += service.lookup_frame;
  for (auto _ : state) service.Feed(chunk);
  state.SetItemsProcessed(service.engine->sends - 1);
}
BENCHMARK(BM_SixtyFourLookupsPerChunk);

void BM_LookupOneBytePerChunk(benchmark::State& state) {
  Service service;
  for (auto _ : state)
    for (char byte : service.lookup_frame) service.Feed(std::string(1, byte));
  state.SetItemsProcessed(service.engine->sends - 1);
}
BENCHMARK(BM_LookupOneBytePerChunk);

// The decoder alone: frames under an id nobody handles are reassembled and
// dropped (no log sink is installed, so the log site costs one test).
void BM_DecoderOnly(benchmark::State& state) {
  Service service;
  const std::string dropped = Frame(4097, std::string(5, 'b'));
  std::string chunk;
  for (int i = 0; i < state.range(0); ++i) chunk += dropped;
  int64_t frames = 0;
  for (auto _ : state) {
    service.Feed(chunk);
    frames += state.range(0);
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(dropped.size()));
}
BENCHMARK(BM_DecoderOnly)->Arg(1)->Arg(kFramesPerChunk);

}  // namespace
