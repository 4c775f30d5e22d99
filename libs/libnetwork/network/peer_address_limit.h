// CPeerAddressLimit: the cap on accepted connections from one address.
//
// Without it one local client holding thousands of idle connections keeps
// every other peer out of the global cap for as long as it likes. Past
// the cap a new connection from that address is closed as soon as it is
// accepted, as at the global cap, while other addresses still get in.
//
// Counts live only while an address has a connection, so the table is
// never larger than the connections alive. Its lines follow the global
// cap's: one WARN when an address's run of refusals begins, and the count
// when it is accepted again or its last connection goes; past
// kPeerAddressLinesPerSecond such lines a second (many addresses, each at
// its cap) the rest are counted, and the count is logged before the next
// line that is let through.
//
// Owned by the engine (CNetWork), only when the cap is set; loop thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

struct sockaddr;

constexpr int32_t kPeerAddressLinesPerSecond = 10;

// A peer's address as the cap counts it: IPv4 in 4 bytes, an IPv4-mapped
// IPv6 address (how a dual-stack listener sees IPv4 peers) as that IPv4
// address, any other IPv6 address in 16. A zero length counts nothing.
struct PeerAddressKey {
  uint8_t bytes[16];
  uint8_t length;
};

// The key of an IPv4 or IPv6 socket address; false for another family
// (*key is then left with a zero length).
bool PeerAddressKeyOf(const sockaddr* address, PeerAddressKey* key);

class CPeerAddressLimit {
 public:
  // Milliseconds of a monotonic clock; tests give their own.
  using Clock = int64_t (*)();

  // `per_address` > 0 connections from one address at once.
  explicit CPeerAddressLimit(int32_t per_address, Clock clock = nullptr);

  // One more connection from `key`, accepted by the listener at
  // listener_address:listener_port: true when it is within the cap (it is
  // then counted until Release), false when it is to be closed (the
  // refusal is counted instead).
  bool Admit(const PeerAddressKey& key, const char* listener_address, int32_t listener_port);
  // A connection counted by Admit has ended. Keys of zero length are
  // ignored.
  void Release(const PeerAddressKey& key);

  // Addresses that have a connection now.
  size_t addresses() const { return counts_.size(); }

 private:
  struct KeyHash {
    size_t operator()(const PeerAddressKey& key) const;
  };
  struct KeyEqual {
    bool operator()(const PeerAddressKey& a, const PeerAddressKey& b) const;
  };
  struct Count {
    int32_t alive;
    uint64_t refused;  // in the current run
  };

  // True when one more line may be logged now; first logs how many were
  // left out in the budget's last window, if any.
  bool MayLog();

  int32_t per_address_;
  Clock clock_;
  std::unordered_map<PeerAddressKey, Count, KeyHash, KeyEqual> counts_;
  int64_t window_start_ms_ = 0;
  int32_t window_lines_ = 0;
  uint64_t left_out_ = 0;
};
