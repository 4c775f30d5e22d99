#include "watch_test_client.h"

#include <cstdlib>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 65536;

// One "field: value" line into `event`; an empty line is handled by the
// caller.
void TakeLine(const std::string& line, WatchEvent* event) {
  const std::size_t colon = line.find(':');
  const std::string field = line.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  if (field.empty()) {
    event->comment = value;
  } else if (field == "id") {
    event->id = value;
  } else if (field == "event") {
    event->name = value;
  } else if (field == "data") {
    event->data += (event->data.empty() ? "" : "\n") + value;
  }
}

}  // namespace

bool WatchClient::Open(int port, const std::string& target, const std::string& extra_headers,
                       std::chrono::milliseconds deadline) {
  regclient::ClientError error;
  const auto until = Clock::now() + deadline;
  if (!socket_.Connect("127.0.0.1", port, deadline, &error)) return false;
  if (!socket_.SendAll("GET " + target + " HTTP/1.1\r\nHost: admin\r\n" + extra_headers + "\r\n",
                       until, &error))
    return false;
  std::size_t head_end = std::string::npos;
  while ((head_end = raw_.find("\r\n\r\n")) == std::string::npos)
    if (!ReadMore(until)) return false;
  head_ = raw_.substr(0, head_end + 2);
  raw_.erase(0, head_end + 4);
  if (head_.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  status_ = std::atoi(head_.c_str() + 9);
  chunked_ = head_.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  Dechunk();
  return true;
}

std::string WatchClient::ReadWholeBody(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  const std::size_t length_at = head_.find("\r\nContent-Length: ");
  if (length_at == std::string::npos) {
    WaitForClose(deadline);
    return body_;
  }
  const std::size_t length = std::strtoul(head_.c_str() + length_at + 18, nullptr, 10);
  while (body_.size() < length)
    if (!ReadMore(until)) break;
  return body_;
}

bool WatchClient::Next(WatchEvent* event, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (events_.empty())
    if (!ReadMore(until)) return false;
  *event = events_.front();
  events_.pop_front();
  return true;
}

bool WatchClient::NextEvent(WatchEvent* event, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || !Next(event, left)) return false;
    if (event->comment.empty() && !event->name.empty()) return true;
  }
}

bool WatchClient::WaitForClose(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!closed_)
    if (!ReadMore(until) && !closed_) return false;
  return true;
}

bool WatchClient::ReadMore(Clock::time_point until) {
  if (closed_) return false;
  regclient::ClientError error;
  const std::size_t before = raw_.size();
  if (!socket_.ReceiveAvailable(kReadBytes, until, &raw_, &error)) {
    if (error.kind != regclient::ErrorKind::kTimeout) closed_ = true;
    return false;
  }
  if (raw_.size() == before) {
    closed_ = true;  // the service ended the stream
    return false;
  }
  if (status_ != 0) Dechunk();
  return true;
}

void WatchClient::Dechunk() {
  if (!chunked_) {
    body_ += raw_;
    raw_.clear();
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = raw_.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::strtoul(raw_.c_str() + at, nullptr, 16);
    if (raw_.size() < line_end + 2 + size + 2) break;
    body_.append(raw_, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  raw_.erase(0, at);
  CutEvents();
}

void WatchClient::CutEvents() {
  std::size_t start = 0;
  std::size_t end = 0;
  while ((end = body_.find("\n\n", start)) != std::string::npos) {
    WatchEvent event;
    std::size_t at = start;
    while (at <= end) {
      const std::size_t line_end = body_.find('\n', at);
      TakeLine(body_.substr(at, line_end - at), &event);
      at = line_end + 1;
    }
    start = end + 2;
    events_.push_back(event);
  }
  body_.erase(0, start);
}

}  // namespace test_support
