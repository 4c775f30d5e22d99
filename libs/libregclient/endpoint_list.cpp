#include "endpoint_list.h"

#include "text/host_port.h"

namespace regclient {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string_view();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool ParseEndpoints(std::string_view text, std::vector<Endpoint>* endpoints,
                    std::string* bad_item) {
  std::vector<Endpoint> parsed;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = TrimBlanks(text.substr(0, comma));
    HostPort address;
    if (!ParseHostPort(item, &address)) {
      if (bad_item != nullptr) *bad_item = std::string(item);
      return false;
    }
    parsed.push_back(Endpoint{address.host, address.port});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *endpoints = std::move(parsed);
  return true;
}

std::string EndpointText(const Endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port);
  if (endpoint.host.find(':') != std::string::npos) return "[" + endpoint.host + "]:" + port;
  return endpoint.host + ":" + port;
}

}  // namespace regclient
