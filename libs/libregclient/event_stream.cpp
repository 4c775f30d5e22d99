/*
 * Cuts a byte stream that may break anywhere into lines, and the lines into events. Feed first
 * settles whether the stream opens with a byte-order mark, then FeedLines joins the pieces of each
 * line and passes whole lines to TakeLine, which ends an event or hands a field to TakeField.
 * Half-read lines and the event under way live in members, so pieces must be fed in stream order.
 */
#include "event_stream.h"

#include <algorithm>

namespace regclient {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnds = "\r\n";

// What follows the colon at `colon`, one blank after it dropped.
std::string_view ValueAfter(std::string_view line, std::size_t colon) {
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

}  // namespace

bool CEventStreamParser::Feed(std::string_view bytes, std::vector<ServerSentEvent>* events) {
  if (malformed_) return false;
  if (at_start_) {
    // The first bytes wait until they show whether they are the mark.
    const std::size_t wanted = kByteOrderMark.size() - head_.size();
    // A mark split as EF, then BB BF, is gathered here over two calls: the first wants 3 bytes and
    // gets 1, the second wants 2.
    head_.append(bytes.substr(0, wanted));
    bytes.remove_prefix(std::min(wanted, bytes.size()));
    if (head_.size() < kByteOrderMark.size() && kByteOrderMark.substr(0, head_.size()) == head_)
      return true;
    at_start_ = false;
    std::string head;
    head.swap(head_);
    // Bytes that turn out not to be the mark are the start of the first line, so they must go
    // through before the rest.
    if (head != kByteOrderMark && !FeedLines(head, events)) return false;
  }
  return FeedLines(bytes, events);
}

bool CEventStreamParser::FeedLines(std::string_view bytes, std::vector<ServerSentEvent>* events) {
  while (!bytes.empty()) {
    // CR has already ended the line, so the LF of a CR LF pair would otherwise count as a blank
    // line and end the event early, even when the pair is split between two calls.
    if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);
    after_cr_ = false;
    const std::size_t end = bytes.find_first_of(kLineEnds);
    const std::size_t taken = end == std::string_view::npos ? bytes.size() : end;
    // Tested before anything is appended, so the line and data held never pass the bound.
    if (line_.size() + taken + data_.size() > max_event_bytes_) {
      malformed_ = true;
      return false;
    }
    if (end == std::string_view::npos) {
      line_.append(bytes);
      return true;
    }
    after_cr_ = bytes[end] == '\r';
    if (line_.empty()) {
      TakeLine(bytes.substr(0, end), events);
    } else {
      line_.append(bytes.substr(0, end));
      std::string line;
      // Leaves line_ empty for the next line, which may start in this same piece.
      line.swap(line_);
      TakeLine(line, events);
    }
    bytes.remove_prefix(end + 1);
  }
  return true;
}

void CEventStreamParser::TakeLine(std::string_view line, std::vector<ServerSentEvent>* events) {
  if (line.empty()) {
    // An empty "data" line still adds an LF, so an event with empty data passes this test. Lines
    // "a" and "b" are held as "a\nb\n" and go out as "a\nb".
    if (!data_.empty()) {
      data_.pop_back();  // the LF after its last line
      events->push_back(
          ServerSentEvent{id_, event_.empty() ? "message" : event_, std::move(data_), false});
    }
    // The move above leaves data_ unspecified, so it is cleared in both cases; id_ is kept for
    // later events.
    data_.clear();
    event_.clear();
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == 0) {
    if (comments_ == Comments::kHandedOver)
      events->push_back(ServerSentEvent{{}, {}, std::string(ValueAfter(line, colon)), true});
    return;
  }
  if (colon == std::string_view::npos) {
    TakeField(line, {});
    return;
  }
  TakeField(line.substr(0, colon), ValueAfter(line, colon));
}

void CEventStreamParser::TakeField(std::string_view field, std::string_view value) {
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_ = value;
  } else if (field == "id" && value.find('\0') == std::string_view::npos) {
    id_ = value;
  }
}

}  // namespace regclient
