// CEventStreamParser: the text/event-stream format (server-sent events, as
// the HTML standard defines them) taken apart as its bytes arrive, in any
// pieces.
//
// Lines end in LF, CR LF or CR. A line starting with ':' is a comment,
// dropped unless the parser is told to hand comments over (for a client
// that wants to see the keepalives); any other is "field: value" (one
// blank after the colon dropped; a line without a colon is a field with an
// empty value). "data" lines add to the event's data, joined by LF;
// "event" names it; "id" sets the id, which then stays for later events
// until another replaces it; other fields are ignored. A blank line ends
// the event: one with data is handed over, one without is dropped. An
// event the stream ends in the middle of is never handed over.
//
// What a server can make it hold is bounded: a line and an event's data
// together past the bound (kMaxEventBytes unless told otherwise) make the
// stream malformed. Plain value; one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace regclient {

// Large enough for a snapshot of every record the admin interface can list.
constexpr std::size_t kMaxEventBytes = 256 * 1024 * 1024;

struct ServerSentEvent {
  std::string id;     // the last id seen; empty when there has been none
  std::string event;  // "message" when the event names none
  std::string data;   // its data lines, joined by LF
  // A comment line, handed over where it stands among the events: its
  // text after ':' (one blank after the colon dropped) is in data, the id
  // and the name are empty.
  bool comment = false;
};

class CEventStreamParser {
 public:
  enum class Comments { kDropped, kHandedOver };

  explicit CEventStreamParser(std::size_t max_event_bytes = kMaxEventBytes,
                              Comments comments = Comments::kDropped)
      : max_event_bytes_(max_event_bytes), comments_(comments) {}

  // Takes the next bytes and appends each event they complete to *events.
  // False once the stream is malformed (it stays so); *events still gets
  // the events completed before that point.
  bool Feed(std::string_view bytes, std::vector<ServerSentEvent>* events);

  bool malformed() const { return malformed_; }

 private:
  bool FeedLines(std::string_view bytes, std::vector<ServerSentEvent>* events);
  void TakeLine(std::string_view line, std::vector<ServerSentEvent>* events);
  void TakeField(std::string_view field, std::string_view value);

  std::size_t max_event_bytes_;
  Comments comments_;
  bool at_start_ = true;  // a byte-order mark may still come, in head_
  std::string head_;
  std::string line_;       // the line under way, without its end
  bool after_cr_ = false;  // the last line ended in CR: a LF next ends nothing
  bool malformed_ = false;
  std::string id_;
  std::string event_;
  std::string data_;
};

}  // namespace regclient
