// CHttpServer's streams: a stream is a reply started with evhttp_send_reply_start and
// never ended. When its client goes, evhttp takes the request off the
// connection (it stays the user's, to be ended) and frees the connection,
// which calls the close callback: the request is ended there, which frees
// it. When the server closes a stream, or evhttp_free closes every
// connection, the request is still on its connection and goes with it.
//
// Pacing a stream: the connection's write low mark is kStreamLowMarkBytes,
// and each chunk is queued with evhttp's "written" callback, which its
// write callback calls whenever the queue has fallen to that mark. The
// owner's drained call is made from a pass of its own (drain_event_),
// never from inside evhttp's callbacks, so the owner may end or cut any
// stream from it. Ending a stream puts the mark back to 0 first: evhttp
// takes the reply as sent (and may close the connection) when its write
// callback runs, and with a higher mark that would be before the last
// bytes left.
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "network/http_server_handlers.h"
#include "network/network.h"

int CHttpServer::endless_streams() const {
  int count = 0;
  for (const auto& entry : streams_)
    if (entry.second.kind == HttpStreamKind::kEndless) ++count;
  return count;
}

std::map<int, CHttpServer::Stream>::iterator CHttpServer::StreamOn(
    const evhttp_connection* connection) {
  for (auto at = streams_.begin(); at != streams_.end(); ++at)
    if (at->second.connection == connection) return at;
  return streams_.end();
}

// The client sends nothing more that matters once its stream has begun:
// reading goes on only so that its leaving is seen at once, with no time
// limit, and stops (leaving the bytes in the socket) once a header's worth
// is waiting. Writing keeps the time-out: output that does not move for as
// long gives the client up.
int CHttpServer::OpenStream(evhttp_request* request, int status, const char* content_type,
                            HttpStreamClosedCallback closed, HttpStreamDrainedCallback drained,
                            void* owner, HttpStreamKind kind) {
  if (kind == HttpStreamKind::kEndless && limits_.max_streams > 0 &&
      endless_streams() >= limits_.max_streams)
    return 0;
  evhttp_connection* connection = evhttp_request_get_connection(request);
  if (connection == nullptr) return 0;
  if (content_type != nullptr)
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", content_type);
  evhttp_send_reply_start(request, status, nullptr);
  bufferevent* bev = evhttp_connection_get_bufferevent(connection);
  const timeval write_timeout{limits_.idle_timeout_seconds, 0};
  bufferevent_set_timeouts(bev, nullptr,
                           limits_.idle_timeout_seconds > 0 ? &write_timeout : nullptr);
  const size_t read_bound =
      limits_.max_header_bytes > 0 ? limits_.max_header_bytes : kReadChunkBytes;
  bufferevent_setwatermark(bev, EV_READ, 0, read_bound);
  bufferevent_setwatermark(bev, EV_WRITE, kStreamLowMarkBytes, 0);
  const int id = ++last_stream_id_;
  Stream& stream = streams_[id];
  stream = Stream{request, connection, closed, drained, owner, kind, true, false};
  // The head alone is queued: the first drained call needs no write.
  CheckDrained(&stream);
  UpdateAccepting();
  return id;
}

bool CHttpServer::SendOnStream(int stream_id, std::string_view bytes) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return false;
  if (bytes.empty()) return true;  // an empty chunk would end the body
  evbuffer* chunk = evbuffer_new();
  if (chunk == nullptr || evbuffer_add(chunk, bytes.data(), bytes.size()) != 0) {
    LOG_ERROR("CHttpServer::SendOnStream", "no memory for a chunk! stream:%d len:%llu", stream_id,
              static_cast<unsigned long long>(bytes.size()));
    if (chunk != nullptr) evbuffer_free(chunk);
    return true;
  }
  evhttp_send_reply_chunk_with_cb(found->second.request, chunk,
                                  &HttpServerHandlers::OnStreamWritten, this);
  evbuffer_free(chunk);
  found->second.armed = true;
  return true;
}

void CHttpServer::CheckDrained(Stream* stream) {
  if (stream->drained == nullptr || !stream->armed || stream->drain_due) return;
  const size_t queued = evbuffer_get_length(
      bufferevent_get_output(evhttp_connection_get_bufferevent(stream->connection)));
  if (queued > kStreamLowMarkBytes) return;
  stream->drain_due = true;
  event_active(drain_event_, EV_TIMEOUT, 0);
}

// By id, one at a time: a call may end or cut any stream, this one
// included, or begin none (a stream begins only in a request's callback).
void CHttpServer::CallDrained() {
  std::vector<int> due;
  for (const auto& entry : streams_)
    if (entry.second.drain_due) due.push_back(entry.first);
  for (const int id : due) {
    const auto found = streams_.find(id);
    if (found == streams_.end() || !found->second.drain_due) continue;
    found->second.drain_due = false;
    found->second.armed = false;
    found->second.drained(found->second.owner, id);
  }
}

void CHttpServer::EndStream(int stream_id) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return;
  evhttp_request* request = found->second.request;
  bufferevent* bev = evhttp_connection_get_bufferevent(found->second.connection);
  streams_.erase(found);
  bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
  evhttp_send_reply_end(request);
  UpdateAccepting();
}

size_t CHttpServer::StreamQueuedBytes(int stream_id) const {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return 0;
  return evbuffer_get_length(
      bufferevent_get_output(evhttp_connection_get_bufferevent(found->second.connection)));
}

// The record goes first, so the close that freeing the connection reports
// finds no stream to end or to tell about; the request goes with the
// connection.
void CHttpServer::CloseStream(int stream_id) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return;
  evhttp_connection* connection = found->second.connection;
  streams_.erase(found);
  evhttp_connection_free(connection);
}
