#include "network/peer_address_limit.h"

#include <chrono>
#include <cstring>

#include "log/log.h"
#include "network/network_internal.h"

namespace {

constexpr int64_t kWindowMs = 1000;
constexpr uint8_t kIpv4Bytes = 4;
constexpr uint8_t kIpv6Bytes = 16;
// ::ffff:0:0/96, the prefix of an IPv4-mapped IPv6 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The address in its numeric form; an IPv4-mapped one as IPv4.
struct KeyText {
  explicit KeyText(const PeerAddressKey& key) {
    text[0] = '\0';
    const int family = key.length == kIpv4Bytes ? AF_INET : AF_INET6;
    if (evutil_inet_ntop(family, key.bytes, text, sizeof(text)) == nullptr) text[0] = '\0';
  }
  char text[kAddressTextBytes];
};

}  // namespace

bool PeerAddressKeyOf(const sockaddr* address, PeerAddressKey* key) {
  std::memset(key, 0, sizeof(*key));
  if (address->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(key->bytes, &in4->sin_addr, kIpv4Bytes);
    key->length = kIpv4Bytes;
    return true;
  }
  if (address->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
  if (std::memcmp(bytes, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
    std::memcpy(key->bytes, bytes + sizeof(kMappedPrefix), kIpv4Bytes);
    key->length = kIpv4Bytes;
  } else {
    std::memcpy(key->bytes, bytes, kIpv6Bytes);
    key->length = kIpv6Bytes;
  }
  return true;
}

size_t CPeerAddressLimit::KeyHash::operator()(const PeerAddressKey& key) const {
  // FNV-1a: the keys are short and a peer cannot pick many of them.
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t i = 0; i < key.length; ++i) hash = (hash ^ key.bytes[i]) * 1099511628211ull;
  return static_cast<size_t>(hash ^ key.length);
}

bool CPeerAddressLimit::KeyEqual::operator()(const PeerAddressKey& a,
                                             const PeerAddressKey& b) const {
  return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

CPeerAddressLimit::CPeerAddressLimit(int32_t per_address, Clock clock)
    : per_address_(per_address), clock_(clock != nullptr ? clock : SteadyMilliseconds) {
  window_start_ms_ = clock_();
}

bool CPeerAddressLimit::Admit(const PeerAddressKey& key, const char* listener_address,
                              int32_t listener_port) {
  Count& count = counts_.try_emplace(key, Count{0, 0}).first->second;
  if (count.alive >= per_address_) {
    if (count.refused++ == 0 && MayLog())
      LOG_WARN("NetWork::on_accept",
               "too many connections from one address, closing its new ones! "
               "max_connections_per_address:%d remote address %s listener address %s:%d",
               per_address_, KeyText(key).text, listener_address, listener_port);
    return false;
  }
  if (count.refused > 0) {
    if (MayLog())
      LOG_INFO("NetWork::on_accept",
               "accepting again from one address, refused:%llu remote address %s listener "
               "address %s:%d",
               static_cast<unsigned long long>(count.refused), KeyText(key).text, listener_address,
               listener_port);
    count.refused = 0;
  }
  ++count.alive;
  return true;
}

// The last connection's end also ends the run, so that an address that
// never comes back leaves nothing behind.
void CPeerAddressLimit::Release(const PeerAddressKey& key) {
  if (key.length == 0) return;
  const auto found = counts_.find(key);
  if (found == counts_.end()) return;
  Count& count = found->second;
  if (--count.alive > 0) return;
  if (count.refused > 0 && MayLog())
    LOG_INFO("NetWork::on_close",
             "no connection left from one address, refused:%llu remote address %s",
             static_cast<unsigned long long>(count.refused), KeyText(key).text);
  counts_.erase(found);
}

bool CPeerAddressLimit::MayLog() {
  const int64_t now = clock_();
  if (now - window_start_ms_ >= kWindowMs) {
    window_start_ms_ = now;
    window_lines_ = 0;
    if (left_out_ > 0) {
      LOG_WARN("NetWork::on_accept", "per-address cap lines left out:%llu",
               static_cast<unsigned long long>(left_out_));
      left_out_ = 0;
    }
  }
  if (window_lines_ < kPeerAddressLinesPerSecond) {
    ++window_lines_;
    return true;
  }
  ++left_out_;
  return false;
}
