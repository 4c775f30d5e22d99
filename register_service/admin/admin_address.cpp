#include "admin_address.h"

namespace {

constexpr int kHighestPort = 65535;

// Digits only, so "75o1", "+7501" and " 7501" are refused rather than read
// as some other port.
bool ParsePort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kHighestPort) return false;
  *port = value;
  return true;
}

// Splits "[v6]:port" or "host:port" at the colon before the port; false
// when the text has neither shape.
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return host->find_first_of("[]") == std::string_view::npos;
  }
  // The port follows the last colon, so an IPv6 address can be written
  // without brackets ("::1:7501"): a configuration line holding both '['
  // and ']' is read as a section header, so the bracket form cannot be
  // written in the file at all.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return host->find_first_of("[]") == std::string_view::npos;
}

}  // namespace

bool ParseAdminAddress(std::string_view text, AdminAddress* address) {
  std::string_view host;
  std::string_view port_text;
  int port = 0;
  if (!SplitHostPort(text, &host, &port_text) || host.empty() || !ParsePort(port_text, &port))
    return false;
  address->host = std::string(host);
  address->port = port;
  return true;
}
