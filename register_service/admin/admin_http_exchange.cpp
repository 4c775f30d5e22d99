/*
 * Forwards an admin exchange to the HTTP server's request, and wraps a server stream, known by its
 * id, as an IAdminStream. The server's callbacks come back through OnClosed and OnDrained, which
 * pass them to the owner's own functions. A stream_id_ of 0 means there is no live stream: End and
 * OnClosed set it, and from then on the other calls leave the server alone.
 */
#include "admin_http_exchange.h"

#include "network/http_server.h"

std::string CHttpExchange::method() const { return request_->method(); }

std::string CHttpExchange::raw_path() const { return request_->raw_path(); }

bool CHttpExchange::query(const char* key, std::string* value) const {
  return request_->query(key, value);
}

bool CHttpExchange::query_well_formed() const { return request_->query_well_formed(); }

const char* CHttpExchange::header(const char* name) const { return request_->header(name); }

std::string CHttpExchange::request_body() const { return request_->body(); }

std::string CHttpExchange::peer() const { return request_->peer(); }

std::string CHttpExchange::local_address() const { return request_->local_address(); }

void CHttpExchange::MarkAuthorized() { request_->MarkAuthorized(); }

void CHttpExchange::Reply(int status, const char* content_type, std::string_view body) {
  request_->Reply(status, content_type, body);
}

void CHttpExchange::BeginChunked(int status, const char* content_type) {
  request_->BeginChunked(status, content_type);
}

void CHttpExchange::SendChunk(std::string_view bytes) { request_->SendChunk(bytes); }

void CHttpExchange::EndChunked() { request_->EndChunked(); }

std::unique_ptr<IAdminStream> CHttpExchange::BeginStream(int status, const char* content_type,
                                                         AdminStreamGoneCallback gone,
                                                         AdminStreamDrainedCallback drained,
                                                         void* owner, AdminStreamKind kind) {
  // Built on the heap before the stream begins, because the server is given its address as the
  // callbacks' owner; returning the unique_ptr does not move the object.
  auto stream = std::make_unique<CHttpAdminStream>(gone, drained, owner);
  // After a refusal the id is 0, so destroying the object closes nothing.
  if (!stream->Begin(request_, status, content_type, kind)) return nullptr;
  return stream;
}

CHttpAdminStream::~CHttpAdminStream() {
  // Reached with a live id only when neither End nor the client's leaving came first. An object
  // whose Begin never ran has a null server_ and is covered by the same test.
  if (stream_id_ != 0) server_->CloseStream(stream_id_);
}

// Owners pace themselves by the admin constant while the server works with its own, so a change to
// just one of them stops the build.
static_assert(kAdminStreamLowMarkBytes == kStreamLowMarkBytes, "one low mark on both sides");

bool CHttpAdminStream::Begin(CHttpRequest* request, int status, const char* content_type,
                             AdminStreamKind kind) {
  // The stream outlives the exchange, so it keeps the server rather than the request.
  server_ = request->server();
  // OnDrained is registered only when there is a drained_ to call, so it needs no null check.
  // gone_ is called unchecked and must not be null.
  stream_id_ = request->BeginStream(
      status, content_type, &CHttpAdminStream::OnClosed,
      drained_ != nullptr ? &CHttpAdminStream::OnDrained : nullptr, this,
      kind == AdminStreamKind::kEndless ? HttpStreamKind::kEndless : HttpStreamKind::kAnswer);
  return stream_id_ != 0;
}

void CHttpAdminStream::Send(std::string_view bytes) {
  if (stream_id_ != 0) server_->SendOnStream(stream_id_, bytes);
}

void CHttpAdminStream::End() {
  if (stream_id_ == 0) return;
  server_->EndStream(stream_id_);
  // Keeps the destructor from closing a stream that was ended cleanly.
  stream_id_ = 0;
}

size_t CHttpAdminStream::queued_bytes() const {
  return stream_id_ != 0 ? server_->StreamQueuedBytes(stream_id_) : 0;
}

void CHttpAdminStream::OnClosed(void* owner, int /*stream_id*/) {
  auto* stream = static_cast<CHttpAdminStream*>(owner);
  // Cleared before the owner is told, so that a Send, End or destruction inside gone_ does not
  // reach the server with a finished id.
  stream->stream_id_ = 0;
  // May destroy the stream: nothing of it is touched after.
  stream->gone_(stream->owner_);
}

void CHttpAdminStream::OnDrained(void* owner, int /*stream_id*/) {
  // The id stays set here, so the owner can send its next piece from inside the callback.
  auto* stream = static_cast<CHttpAdminStream*>(owner);
  // May end or destroy the stream: nothing of it is touched after.
  stream->drained_(stream->owner_);
}
