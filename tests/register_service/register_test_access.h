// Inside access to a CRegister for tests, fuzzing and benchmarks: the
// configuration record set in place of Init, the receive slots driven
// directly, and the registry's clock and log room stood in for. The
// controller names this class its friend; the product has no such hooks.
#pragma once

#include "register.h"
#include "server_connection.h"

class CRegisterTestAccess {
 public:
  // The record Init would fill; set before Listen for the keys that take
  // effect there, at any time for those read at every request (the admin
  // token and address).
  static ServerConfig& configuration(CRegister& service) { return service.config_; }
  static CServerConnection& receive_slots(CRegister& service) { return *service.connections_; }
  // The registry itself, for a benchmark that removes records as an
  // operator would.
  static CRegistry& registry(CRegister& service) { return service.registry_; }
  // A clock of the test's own for expiry; set before the first request.
  static void set_clock(CRegister& service, CRegister::MonotonicClock clock) {
    service.registry_.set_clock(clock);
  }
  // A stand-in for the process's log queue; set before the first request.
  static void set_log_room(CRegister& service, CRegister::LogRoom log_room) {
    service.registry_.set_log_room(log_room);
  }
};
