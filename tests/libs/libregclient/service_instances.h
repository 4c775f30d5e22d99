// Instances of the built service for the client's tests: each in a
// temporary directory of its own with its own configuration and a free
// port, ended by its pid when the object goes. Two of them stand in for a
// cluster's instances; they do not share records, so a lookup on one shows
// which one a client reported to.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "reg_client.h"
#include "service_process.h"
#include "state_json.h"
#include "test_support.h"

namespace regclient_test {

class ServiceInstance {
 public:
  static constexpr std::chrono::milliseconds kPortsGoneDeadline{30000};

  ServiceInstance() : service_(dir_.path()) {}

  // Starts on a free port (or on `port` when it is above 0) and waits for
  // the start-up line.
  bool Start(int port = 0) {
    port_ = port > 0 ? port : test_support::FreePort();
    return service_.StartListening(port_);
  }
  // The same with the admin interface on a free port of its own.
  bool StartWithAdmin() {
    port_ = test_support::FreePort();
    admin_port_ = test_support::OtherFreePort(port_);
    return service_.StartListening(port_, "admin=127.0.0.1:" + std::to_string(admin_port_) + "\n");
  }
  // Ends the process at once and waits until its ports refuse connections.
  // Under Wine the process is seen to end a moment before its listening
  // sockets go, and a connection made in between waits unanswered. The
  // moment is Wine's one server catching up, which on a busy machine
  // running the whole suite has taken more than five seconds.
  void Kill() {
    service_.Kill();
    EXPECT_NE(service_.WaitForExit(), -1);
    for (const int port : {port_, admin_port_}) {
      if (port <= 0) continue;
      EXPECT_TRUE(
          test_support::PumpUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
                                  [port] { return Refuses(port); }, kPortsGoneDeadline))
          << "port " << port << " still takes connections";
    }
  }
  int port() const { return port_; }
  regclient::Endpoint endpoint() const { return {"127.0.0.1", port_}; }
  regclient::Endpoint admin_endpoint() const { return {"127.0.0.1", admin_port_}; }

  // The instance's answer for `name`, on a connection of its own; result
  // -1 when the lookup itself failed.
  regclient::LookupAnswer Lookup(const std::string& name) const {
    regclient::CRegClient client("127.0.0.1", port_);
    std::string text;
    regclient::LookupAnswer answer;
    if (!client.GetState(name, &text, &answer)) {
      ADD_FAILURE() << client.error().text;
      answer.result = -1;
    }
    return answer;
  }

 private:
  static bool Refuses(int port) {
    regclient::CRegClient probe("127.0.0.1", port, std::chrono::milliseconds(1000));
    return !probe.Connect() && probe.error().kind == regclient::ErrorKind::kConnectionRefused;
  }

  test_support::TempDir dir_;
  test_support::ServiceProcess service_;
  int port_ = 0;
  int admin_port_ = 0;
};

// Asks `instance` for `name` until `holds` is true of the answer or the
// deadline passes. The lookups are paced, not timed: each is a round trip.
template <typename Condition>
bool LookupUntil(const ServiceInstance& instance, const std::string& name, Condition holds,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  return test_support::PumpUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
                                 [&] { return holds(instance.Lookup(name)); }, deadline);
}

}  // namespace regclient_test
