/*
 * Decides whether a Host header names one of the accepted hosts on the accepted port.
 * HostNamesAdmin splits the header, checks the port, then compares the name with the loopback
 * names and the two hosts the caller supplies. A header that cannot be split is refused, not
 * guessed at.
 */
#include "admin_host.h"

#include <cctype>
#include <string_view>

namespace {

constexpr std::string_view kLoopbackNames[] = {"localhost", "127.0.0.1", "::1"};

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because std::tolower is undefined for a negative char, which a header byte
  // above 0x7F can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Splits "name", "name:port", "[v6]" or "[v6]:port" into the name (without
// brackets) and the port text (empty when absent). False when the shape is
// none of these.
bool SplitHost(std::string_view host, std::string_view* name, std::string_view* port) {
  *port = {};
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    *name = host.substr(1, close - 1);
    // For "[::1]:7501" the name is "::1" and the rest ":7501", which gives the port "7501".
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    *port = rest.substr(1);
    return true;
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos)
    return false;  // an IPv6 address must be bracketed
  *name = host.substr(0, colon);
  // "localhost:" leaves the port empty, which PortMatches takes as absent.
  if (colon != std::string_view::npos) *port = host.substr(colon + 1);
  return true;
}

bool PortMatches(std::string_view text, int port) {
  if (text.empty()) return true;
  // Five digits reach 99999 at most, so value cannot overflow an int.
  if (text.size() > 5) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value == port;
}

}  // namespace

bool HostNamesAdmin(const char* host_header, const AdminHostNames& names) {
  if (host_header == nullptr) return false;
  std::string_view name;
  std::string_view port;
  if (!SplitHost(host_header, &name, &port) || name.empty()) return false;
  if (!PortMatches(port, names.port)) return false;
  for (const std::string_view loopback : kLoopbackNames)
    if (SameName(name, loopback)) return true;
  // Names are compared as text and never resolved, so another spelling of the same IPv6 address
  // does not match.
  return (!names.configured_host.empty() && SameName(name, names.configured_host)) ||
         (!names.local_address.empty() && SameName(name, names.local_address));
}
