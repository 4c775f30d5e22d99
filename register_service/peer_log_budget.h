// CPeerLogBudget: how many error lines one connection's input may cause.
//
// A peer decides how often the service meets a bad frame, so without a
// bound a single connection sending small bad frames writes log lines many
// times faster than it sends bytes and can fill a disk in hours. Each
// connection may cause kPeerErrorLinesPerSecond lines a second; the lines
// past that are counted instead, and one line says how many were left out,
// at the connection's next error after that second, or when it closes.
// Within the budget every line is exactly what it would be without one.
//
// Owned by CRegister; loop thread only.
#pragma once

#include <cstdint>
#include <unordered_map>

constexpr int32_t kPeerErrorLinesPerSecond = 100;

class CPeerLogBudget {
 public:
  // Milliseconds of a monotonic clock; tests give their own.
  using Clock = int64_t (*)();

  explicit CPeerLogBudget(int32_t lines_per_second = kPeerErrorLinesPerSecond,
                          Clock clock = nullptr);

  // True when conn_id may log one more error line now; false when the line
  // is to be left out (it is counted). May first log the count left out in
  // conn_id's previous second.
  bool Allow(int32_t conn_id);
  // conn_id has closed: logs what was left out and not yet reported.
  void Forget(int32_t conn_id);

 private:
  struct Window {
    int64_t start_ms;
    int32_t lines;
    uint64_t left_out;
  };
  static void ReportLeftOut(int32_t conn_id, Window* window);

  int32_t lines_per_second_;
  Clock clock_;
  // Only connections that have met an error have an entry.
  std::unordered_map<int32_t, Window> windows_;
};
