// A CRegister over the in-memory engine, listening, with its log captured,
// and the frame and message builders the registry tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "fake_network.h"
#include "register.h"
#include "register_test_access.h"
#include "test_support.h"

namespace register_test {

// Bytes from literal values: Bytes({0x0D, 0x00, 0x00, 0x00}).
std::string Bytes(std::initializer_list<int> values);
// A whole frame: length field (body + 8) and id, little-endian, then body.
std::string Frame(uint32_t msg_id, const std::string& body);
// Frames of the two requests, built with the generated classes.
std::string ReportFrame(const std::string& json);
std::string LookupFrame(const std::string& name);
// The JSON answer inside a GetStateResponse frame; empty (and a test
// failure) when `frame` is not exactly one such frame.
std::string AnswerIn(const std::string& frame);
// A record as a report of `addr`, `port` and `state` from 10.0.0.9:50522
// leaves it (texts cut to their fields), reported at 1766312345678 ms with
// the time 1766312345.
RegisteredServer RecordOf(std::string_view addr, int32_t port, std::string_view state);

class RegisterFixture : public ::testing::Test {
 protected:
  RegisterFixture();
  // The same with `config` as the service's configuration record when it
  // starts listening (keys that take effect in Listen, such as `expire`).
  explicit RegisterFixture(const ServerConfig& config);

  // A new connection from the fake engine; returns its conn_id.
  int Connect() { return fake->Accept(); }
  void Send(int conn_id, const std::string& bytes) { fake->Deliver(conn_id, bytes); }
  // Bytes the service queued on conn_id since the last TakeSent for it.
  std::string TakeSent(int conn_id);
  // Reports `json` on a fresh connection and checks the res = 1 reply.
  void Report(const std::string& json);
  // Looks `name` up on a fresh connection; returns the answer JSON.
  std::string Lookup(const std::string& name);
  // A copy of the record stored under `name`; a failure of the test and an
  // empty record when there is none.
  RegisteredServer Stored(const std::string& name) const;

  test_support::LogCapture log;
  test_support::CFakeNetWork* fake;  // owned by service
  CRegister service;

 private:
  std::map<int, std::size_t> taken_bytes_;
};

}  // namespace register_test
