/*
 * Hands each call straight to the HTTP server's request behind request_, with no checks, buffering
 * or state of its own.
 */
#include "admin_http_exchange.h"

#include "network/http_server.h"

std::string CHttpExchange::method() const { return request_->method(); }

std::string CHttpExchange::raw_path() const { return request_->raw_path(); }

bool CHttpExchange::query(const char* key, std::string* value) const {
  return request_->query(key, value);
}

// Passes on the request's own pointer, not a copy, so its lifetime is the request's to decide.
const char* CHttpExchange::header(const char* name) const { return request_->header(name); }

std::string CHttpExchange::peer() const { return request_->peer(); }

void CHttpExchange::Reply(int status, const char* content_type, std::string_view body) {
  request_->Reply(status, content_type, body);
}

// Nothing here tracks whether a reply has begun; call order is left to the caller.
void CHttpExchange::BeginChunked(int status, const char* content_type) {
  request_->BeginChunked(status, content_type);
}

void CHttpExchange::SendChunk(std::string_view bytes) { request_->SendChunk(bytes); }

void CHttpExchange::EndChunked() { request_->EndChunked(); }
