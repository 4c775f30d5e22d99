// The instances of the service a client may use, as a program is given
// them: "host:port,host:port". Every instance of a cluster answers every
// call, so a client that loses one can go on with another.
//
// Free functions on plain values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace regclient {

struct Endpoint {
  std::string host;  // a name or a numeric address, IPv6 without brackets
  int port = 0;
};

// True, with *endpoints replaced, when `text` is one or more host:port
// items separated by commas, blanks around an item ignored; a host is a
// name, an IPv4 address or an IPv6 address in brackets ("[::1]:7500"), a
// port 1 to 65535. False, *endpoints untouched, for anything else (an empty
// item among them); *bad_item, when given, then gets the first item that is
// not host:port.
bool ParseEndpoints(std::string_view text, std::vector<Endpoint>* endpoints,
                    std::string* bad_item = nullptr);

// "host:port", an IPv6 host in brackets: the form ParseEndpoints reads.
std::string EndpointText(const Endpoint& endpoint);

}  // namespace regclient
