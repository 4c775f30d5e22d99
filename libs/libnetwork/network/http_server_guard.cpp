// CHttpServer's watch over each connection: the record it keeps, the raw
// header bytes it scans before evhttp parses them (for the header deadline,
// folded lines and the body bound of the request), the connection that
// makes room when every place is taken, and the framing it refuses.
#include <cstring>
#include <string>
#include <string_view>

#include "network/http_server_handlers.h"

namespace {

bool SameText(const char* a, const char* b) { return evutil_ascii_strcasecmp(a, b) == 0; }

}  // namespace

bool AmbiguousFraming(const evkeyvalq* headers) {
  const char* length = nullptr;
  bool encoded = false;
  for (const evkeyval* header = headers->tqh_first; header != nullptr;
       header = header->next.tqe_next) {
    if (SameText(header->key, "Content-Length")) {
      if (length != nullptr && std::strcmp(length, header->value) != 0) return true;
      length = header->value;
    } else if (SameText(header->key, "Transfer-Encoding")) {
      if (!SameText(header->value, "chunked")) return true;
      encoded = true;
    }
  }
  return encoded && length != nullptr;
}

CHttpServer::Connection* CHttpServer::Find(bufferevent* bev) {
  const auto found = records_.find(bev);
  return found != records_.end() ? found->second.get() : nullptr;
}

CHttpServer::Connection* CHttpServer::FindFor(evhttp_request* request) {
  evhttp_connection* connection = evhttp_request_get_connection(request);
  return connection != nullptr ? Find(evhttp_connection_get_bufferevent(connection)) : nullptr;
}

// A connection with a stream is an answer in progress or a feed: never
// displaced, whoever asked for it.
CHttpServer::Connection* CHttpServer::OldestDisplaceable() {
  Connection* oldest = nullptr;
  for (const auto& entry : records_) {
    Connection* record = entry.second.get();
    if (record->authorized || record->doomed || record->evcon == nullptr) continue;
    if (StreamOn(record->evcon) != streams_.end()) continue;
    if (oldest == nullptr || record->sequence < oldest->sequence) oldest = record;
  }
  return oldest;
}

void CHttpServer::MarkAuthorized(evhttp_request* request) {
  Connection* record = FindFor(request);
  if (record == nullptr || record->authorized) return;
  record->authorized = true;
  UpdateAccepting();
}

void CHttpServer::Forget(bufferevent* bev) {
  const auto found = records_.find(bev);
  if (found == records_.end()) return;
  Connection* record = found->second.get();
  evbuffer_remove_cb_entry(bufferevent_get_input(bev), record->watch);
  event_free(record->deadline);
  records_.erase(found);
}

// The scan looks at the header block only, so this costs a pass over the
// bytes of a header, not of a body.
void CHttpServer::Watch(Connection* record, size_t added) {
  if (record->scan.complete()) return;
  evbuffer* input = bufferevent_get_input(record->bev);
  const size_t length = evbuffer_get_length(input);
  evbuffer_ptr from;
  if (evbuffer_ptr_set(input, &from, length - added, EVBUFFER_PTR_SET) != 0) return;
  constexpr int kPieces = 8;
  evbuffer_iovec pieces[kPieces];
  size_t left = added;
  while (left > 0 && !record->scan.complete()) {
    const int count = evbuffer_peek(input, static_cast<ev_ssize_t>(left), &from, pieces, kPieces);
    if (count <= 0) break;
    size_t taken = 0;
    for (int i = 0; i < count && i < kPieces && taken < left; ++i) {
      const size_t piece = std::min(pieces[i].iov_len, left - taken);
      record->scan.Feed(std::string_view(static_cast<const char*>(pieces[i].iov_base), piece));
      taken += piece;
    }
    left -= taken;
    if (left > 0 && evbuffer_ptr_set(input, &from, taken, EVBUFFER_PTR_ADD) != 0) break;
  }
  if (record->scan.complete()) {
    evtimer_del(record->deadline);
    // Before evhttp parses the header it has just been given, and so before
    // it looks at the body's length.
    const size_t bound = BodyBoundFor(record->scan);
    if (record->evcon != nullptr)
      evhttp_connection_set_max_body_size(record->evcon,
                                          bound > 0 ? static_cast<ev_ssize_t>(bound) : -1);
  } else if (!record->answering && record->scan.started() && limits_.header_deadline_seconds > 0 &&
             !evtimer_pending(record->deadline, nullptr)) {
    const timeval deadline{limits_.header_deadline_seconds, 0};
    evtimer_add(record->deadline, &deadline);
  }
}

size_t CHttpServer::BodyBoundFor(const CHttpHeaderScan& scan) const {
  if (limits_.large_body_bytes == 0) return limits_.max_body_bytes;
  const std::string_view line = scan.request_line_start();
  for (const std::string& target : limits_.large_body_targets) {
    const std::string start = "POST " + target + " ";
    if (line.substr(0, start.size()) == start) return limits_.large_body_bytes;
  }
  return limits_.max_body_bytes;
}
