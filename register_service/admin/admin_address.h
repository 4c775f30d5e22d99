// The `admin` key's value: where the admin interface listens, written
// host:port. The host is a name, an IPv4 address or an IPv6 address in
// brackets ("[::1]:7501") or without them ("::1:7501": the port follows the
// last colon); the port is decimal digits only, 1 to 65535.
//
// A pure function; any thread.
#pragma once

#include <string>
#include <string_view>

struct AdminAddress {
  std::string host;  // without the brackets of an IPv6 address
  int port = 0;
};

// True, with `address` set, when `text` is host:port as above; false,
// `address` untouched, for anything else: no host, no port, a port out of
// range or with other characters, an unbracketed IPv6 address, or anything
// after the closing bracket but ":port".
bool ParseAdminAddress(std::string_view text, AdminAddress* address);
