// FakeHttpServer: plays an HTTP server on 127.0.0.1, on a thread of its
// own, for one connection per canned response, taken in turn: reads the
// request up to the blank line that ends its headers and the body its
// Content-Length announces, keeps it, writes the
// response and closes, or, told to hold it, keeps the connection open and
// silent until the client closes it, as a stream that has not ended would.
// With an empty response it holds the connection silent from the start.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_sockets.h"

namespace register_test {

class FakeHttpServer {
 public:
  enum class AfterResponse { kClose, kHoldOpen };

  explicit FakeHttpServer(std::string response, AfterResponse after = AfterResponse::kClose);
  // Writes `response` in kSpreadPieces pieces spread evenly over `spread`,
  // as a slow link would deliver it.
  FakeHttpServer(std::string response, std::chrono::milliseconds spread);
  // One connection for each of `responses`, one after the other.
  explicit FakeHttpServer(std::vector<std::string> responses,
                          AfterResponse after = AfterResponse::kClose);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // What the client sent on the connection of that number (from 0), once
  // it has the response (or has given up); empty before.
  std::string request(std::size_t connection = 0) const;

 private:
  void Serve();
  void ServeOne(test_support::SocketHandle fd, const std::string& response);

  static constexpr int kSpreadPieces = 8;

  const std::vector<std::string> responses_;
  const AfterResponse after_;
  std::chrono::milliseconds spread_{0};
  test_support::SocketHandle listen_fd_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A response with `status` and `reason`, the header lines in `headers`
// (each ending in CRLF) and `body` after them.
std::string HttpReply(int status, const std::string& reason, const std::string& headers,
                      const std::string& body);
// The same with a Content-Length and a JSON content type.
std::string JsonReply(int status, const std::string& reason, const std::string& body);

// `body` framed as chunks of the sizes in `sizes`, taken in turn, then the
// last chunk and an empty trailer section.
std::string Chunked(const std::string& body, const std::vector<std::size_t>& sizes);

}  // namespace register_test
