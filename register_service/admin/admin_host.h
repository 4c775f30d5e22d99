// Whether a request's Host header names this admin interface: the guard
// against a web page whose name an attacker has pointed at this machine
// (DNS rebinding), which a browser would otherwise let read the interface
// as if it were that page's own site. It applies when no token guards the
// interface.
//
// A Host names the interface when its host part is one of: the configured
// host of the `admin` key, the address the client actually reached, or a
// loopback name (localhost, 127.0.0.1, [::1]); with no port, or with the
// port the interface listens on. Letters' case does not matter; an IPv6
// address is written in brackets. A missing or empty Host names nothing.
//
// A pure function; any thread.
#pragma once

#include <string>

struct AdminHostNames {
  std::string configured_host;  // as the admin key gives it, without brackets
  std::string local_address;    // the address reached, without brackets or port
  int port = 0;                 // the port listened on
};

bool HostNamesAdmin(const char* host_header, const AdminHostNames& names);
