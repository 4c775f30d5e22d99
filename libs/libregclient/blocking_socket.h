// CBlockingSocket: one TCP connection with a deadline on every operation.
// With the primitives under it (socket_system.h), the only place in the
// client that calls the socket API.
//
// Owned by its user (CRegClient, CHttpClient); one thread at a time. The
// descriptor is closed by Close or the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "client_error.h"

namespace regclient {

class CBlockingSocket {
 public:
  CBlockingSocket() = default;
  ~CBlockingSocket();
  CBlockingSocket(const CBlockingSocket&) = delete;
  CBlockingSocket& operator=(const CBlockingSocket&) = delete;

  // Connects to host:port (a numeric address or a name), trying each
  // resolved address in turn within `timeout`. False with *error set.
  bool Connect(const std::string& host, int port, std::chrono::milliseconds timeout,
               ClientError* error);
  // Writes all of `bytes` before the deadline. False with *error set.
  bool SendAll(const std::string& bytes, std::chrono::steady_clock::time_point deadline,
               ClientError* error);
  // Reads exactly `count` bytes into *out before the deadline. False with
  // *error set (kConnectionClosed when the peer ends the stream first).
  bool ReceiveExactly(std::size_t count, std::chrono::steady_clock::time_point deadline,
                      std::string* out, ClientError* error);
  // Appends to *out what has arrived, up to `most` bytes, waiting for at
  // least one before the deadline. True with nothing appended when the peer
  // has ended the stream (or `most` is 0); false with *error set.
  bool ReceiveAvailable(std::size_t most, std::chrono::steady_clock::time_point deadline,
                        std::string* out, ClientError* error);
  void Close();
  bool connected() const { return fd_ >= 0; }
  // "host:port" of the last Connect, for messages.
  const std::string& peer() const { return peer_; }

 private:
  int fd_ = -1;
  std::string peer_;
};

}  // namespace regclient
