// A controller for the registry's benchmarks: a real CRegister over an
// engine that only keeps the read callback and counts the replies, with one
// peer connected, fed whole frames in chunks the size of one of the engine's
// reads, so every request enters as it does in the service.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "network/i_network.h"
#include "register.h"

// Keeps the read callback, runs no timer, and counts the replies.
class CCountingNetWork : public INetWork {
 public:
  int64_t sends = 0;
  ReadCallback read_cb = nullptr;
  void* owner = nullptr;

  int StartServer(const char*, int32_t, AcceptCallback, CloseCallback, ReadCallback read,
                  void* read_owner) override {
    read_cb = read;
    owner = read_owner;
    return 1;
  }
  int32_t GetServerSock(int) override { return -1; }
  int GetServerPort(int) override { return 0; }
  bool StopServer(int) override { return true; }
  int ConnectServer(const char*, int32_t, ConnectCallback, CloseCallback, ReadCallback,
                    void*) override {
    return -1;
  }
  int64_t GetConnectorSock(int) override { return -1; }
  bool DisconnectServer(int) override { return false; }
  int GetConnectorStatus(int) override { return 0; }
  int CreateTimer(int, TimerCallback, void*) override { return 1; }
  bool DeleteTimer(int) override { return true; }
  bool SendData(int, const void*, uint64_t, const void*, uint64_t, const void*, uint64_t) override {
    return true;
  }
  bool SendData(int, const void*, uint64_t, const void*, uint64_t) override { return true; }
  bool SendData(int, const void*, uint64_t) override {
    ++sends;
    return true;
  }
  bool Shutdown(int) override { return true; }
  bool Close(int) override { return true; }
  bool Dispatch(bool) override { return true; }
};

class CBenchRegistry {
 public:
  static constexpr int kConnId = 1;
  static constexpr size_t kFeedBytes = 60000;  // at most what the engine hands over in one read

  CBenchRegistry()
      : engine(new CCountingNetWork()), controller(std::unique_ptr<INetWork>(engine)) {}

  // Listens and connects the one peer, from `peer_ip`; set the
  // configuration before.
  void Start(const char* peer_ip) {
    if (!controller.Listen()) std::abort();
    controller.on_accept(1, kConnId, peer_ip, 40000);
  }
  void Feed(const std::string& bytes) {
    engine->read_cb(engine->owner, kConnId, bytes.data(), bytes.size());
  }
  // frame_of(0) .. frame_of(count - 1), in chunks that fit one read.
  template <typename FrameOf>
  void FeedFrames(int count, FrameOf frame_of) {
    std::string chunk;
    for (int i = 0; i < count; ++i) {
      chunk += frame_of(i);
      if (chunk.size() > kFeedBytes) {
        Feed(chunk);
        chunk.clear();
      }
    }
    if (!chunk.empty()) Feed(chunk);
  }

  CCountingNetWork* engine;  // owned by controller
  CRegister controller;
};

// `frames` frames of records 0 .. records - 1 in a random order (the order
// starts again after each record has had one), in chunks of `per_chunk`
// frames; a last chunk short of `per_chunk` is left out.
inline std::vector<std::string> ShuffledChunks(int records, int frames, int per_chunk,
                                               uint32_t seed, std::string (*frame_of)(int)) {
  std::vector<int> order(records);
  for (int i = 0; i < records; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  std::vector<std::string> chunks;
  std::string chunk;
  for (int i = 0; i < frames; ++i) {
    chunk += frame_of(order[i % records]);
    if ((i + 1) % per_chunk == 0) {
      chunks.push_back(std::move(chunk));
      chunk.clear();
    }
  }
  return chunks;
}
