// CRecordedExchange: an admin request made of plain fields, whose answer is
// kept instead of sent, for the admin handlers' tests and fuzzing. It also
// notes every breach of the answering rules (admin_exchange.h): a second
// answer, a chunk outside a chunked answer, an end without a beginning, a
// stream sent to after its end.
//
// Streams are refused unless WithStreams() was called. A stream's bytes
// are kept in the exchange's record, which outlives both the exchange and
// the stream; the test plays the client: Drain() makes the drained call,
// ClientGoes() the gone call, SetQueued() says what the "connection"
// holds.
//
// Header-only and free of the test framework, so the fuzz build can use it.
#pragma once

#include <cctype>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "admin_exchange.h"

// What became of a recorded stream; shared by the exchange and the stream.
struct RecordedStreamLog {
  AdminStreamKind kind = AdminStreamKind::kEndless;
  AdminStreamGoneCallback gone = nullptr;
  AdminStreamDrainedCallback drained = nullptr;
  void* owner = nullptr;
  std::string bytes;
  int sends = 0;
  size_t queued = 0;
  bool alive = false;  // the stream object exists
  bool ended = false;  // End was called while the client was there
  bool cut = false;    // destroyed before End while the client was there
  bool client_gone = false;
  int breaches = 0;  // sent to or ended after its end
};

class CRecordedStream : public IAdminStream {
 public:
  explicit CRecordedStream(std::shared_ptr<RecordedStreamLog> log) : log_(std::move(log)) {
    log_->alive = true;
  }
  ~CRecordedStream() override {
    log_->alive = false;
    if (!log_->ended && !log_->client_gone) log_->cut = true;
  }
  CRecordedStream(const CRecordedStream&) = delete;
  CRecordedStream& operator=(const CRecordedStream&) = delete;

  void Send(std::string_view bytes) override {
    if (log_->ended) ++log_->breaches;
    if (log_->ended || log_->client_gone) return;
    log_->bytes.append(bytes);
    ++log_->sends;
  }
  void End() override {
    if (log_->client_gone || log_->ended) return;
    log_->ended = true;
  }
  size_t queued_bytes() const override { return log_->queued; }

 private:
  std::shared_ptr<RecordedStreamLog> log_;
};

class CRecordedExchange : public IAdminExchange {
 public:
  // With "Host: localhost", as a local client sends it.
  CRecordedExchange(std::string method, std::string raw_path)
      : method_(std::move(method)), raw_path_(std::move(raw_path)) {
    headers_["host"] = "localhost";
  }

  CRecordedExchange& WithQuery(const std::string& key, const std::string& value) {
    queries_[key] = value;
    return *this;
  }
  CRecordedExchange& WithHeader(const std::string& name, const std::string& value) {
    headers_[Lower(name)] = value;
    return *this;
  }
  CRecordedExchange& WithoutHeader(const std::string& name) {
    headers_.erase(Lower(name));
    return *this;
  }
  CRecordedExchange& WithPeer(const std::string& peer) {
    peer_ = peer;
    return *this;
  }
  CRecordedExchange& WithMalformedQuery() {
    query_well_formed_ = false;
    return *this;
  }
  CRecordedExchange& WithBody(std::string body) {
    request_body_ = std::move(body);
    return *this;
  }
  CRecordedExchange& WithLocalAddress(const std::string& address) {
    local_address_ = address;
    return *this;
  }
  CRecordedExchange& WithStreams() {
    streams_allowed_ = true;
    return *this;
  }

  std::string method() const override { return method_; }
  std::string raw_path() const override { return raw_path_; }
  bool query(const char* key, std::string* value) const override {
    const auto found = queries_.find(key);
    if (found == queries_.end()) return false;
    *value = found->second;
    return true;
  }
  const char* header(const char* name) const override {
    const auto found = headers_.find(Lower(name));
    return found == headers_.end() ? nullptr : found->second.c_str();
  }
  bool query_well_formed() const override { return query_well_formed_; }
  std::string request_body() const override { return request_body_; }
  std::string peer() const override { return peer_; }
  std::string local_address() const override { return local_address_; }
  void MarkAuthorized() override { marked_authorized_ = true; }
  bool marked_authorized() const { return marked_authorized_; }

  void Reply(int status, const char* content_type, std::string_view body) override {
    Begin(status, content_type);
    body_.append(body);
    complete_ = true;
  }
  void BeginChunked(int status, const char* content_type) override {
    Begin(status, content_type);
    chunked_ = true;
  }
  void SendChunk(std::string_view bytes) override {
    if (!chunked_ || complete_) ++breaches_;
    body_.append(bytes);
    ++chunks_;
  }
  void EndChunked() override {
    if (!chunked_ || complete_) ++breaches_;
    complete_ = true;
  }
  std::unique_ptr<IAdminStream> BeginStream(int status, const char* content_type,
                                            AdminStreamGoneCallback gone,
                                            AdminStreamDrainedCallback drained, void* owner,
                                            AdminStreamKind kind) override {
    if (!streams_allowed_) return nullptr;
    Begin(status, content_type);
    stream_ = std::make_shared<RecordedStreamLog>();
    stream_->kind = kind;
    stream_->gone = gone;
    stream_->drained = drained;
    stream_->owner = owner;
    return std::make_unique<CRecordedStream>(stream_);
  }

  // Makes the stream's drained call, as the server does once the queue is
  // low; false (and no call) when there is no live stream to call, or it
  // has no drained callback.
  bool Drain() {
    if (!StreamOpen() || stream_->drained == nullptr) return false;
    stream_->drained(stream_->owner);
    return true;
  }
  // Drains until the stream ends, is cut, or `most` calls were made;
  // true when it ended.
  bool DrainToEnd(int most = 1000000) {
    for (int i = 0; i < most && Drain(); ++i) {
    }
    return stream_ != nullptr && stream_->ended;
  }
  // The client leaves: the gone callback, once, while the stream is open.
  void ClientGoes() {
    if (!StreamOpen()) return;
    stream_->client_gone = true;
    if (stream_->gone != nullptr) stream_->gone(stream_->owner);
  }
  void SetQueued(size_t bytes) {
    if (stream_ != nullptr) stream_->queued = bytes;
  }
  // Null before a stream was begun.
  const RecordedStreamLog* stream() const { return stream_.get(); }

  // Answered once and completely, with no breach: a stream counts once it
  // has ended.
  bool AnsweredOnce() const {
    const bool whole = stream_ != nullptr ? stream_->ended && stream_->breaches == 0 : complete_;
    return answers_ == 1 && whole && breaches_ == 0;
  }
  // Answered once, with no breach, by a stream that is still open.
  bool Streaming() const { return answers_ == 1 && breaches_ == 0 && StreamOpen(); }
  int status() const { return status_; }
  const std::string& content_type() const { return content_type_; }
  // A stream's bytes when the answer is one.
  const std::string& body() const { return stream_ != nullptr ? stream_->bytes : body_; }
  bool chunked() const { return chunked_; }
  int chunks() const { return chunks_; }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  bool StreamOpen() const {
    return stream_ != nullptr && stream_->alive && !stream_->ended && !stream_->client_gone;
  }
  void Begin(int status, const char* content_type) {
    if (++answers_ > 1) ++breaches_;
    status_ = status;
    content_type_ = content_type != nullptr ? content_type : "";
  }

  std::string method_;
  std::string raw_path_;
  std::map<std::string, std::string> queries_;
  std::map<std::string, std::string> headers_;
  std::string peer_ = "127.0.0.1:50000";
  std::string local_address_ = "127.0.0.1";
  std::string request_body_;
  bool query_well_formed_ = true;
  bool marked_authorized_ = false;
  int answers_ = 0;
  int breaches_ = 0;
  int chunks_ = 0;
  bool chunked_ = false;
  bool complete_ = false;
  bool streams_allowed_ = false;
  std::shared_ptr<RecordedStreamLog> stream_;
  int status_ = 0;
  std::string content_type_;
  std::string body_;
};
