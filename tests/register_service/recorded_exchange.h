// CRecordedExchange: an admin request made of plain fields, whose answer is
// kept instead of sent, for the admin handlers' tests and fuzzing. It also
// notes every breach of the answering rules (admin_exchange.h): a second
// answer, a chunk outside a chunked answer, an end without a beginning.
//
// Header-only and free of the test framework, so the fuzz build can use it.
#pragma once

#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "admin_exchange.h"

class CRecordedExchange : public IAdminExchange {
 public:
  CRecordedExchange(std::string method, std::string raw_path)
      : method_(std::move(method)), raw_path_(std::move(raw_path)) {}

  CRecordedExchange& WithQuery(const std::string& key, const std::string& value) {
    queries_[key] = value;
    return *this;
  }
  CRecordedExchange& WithHeader(const std::string& name, const std::string& value) {
    headers_[Lower(name)] = value;
    return *this;
  }
  CRecordedExchange& WithPeer(const std::string& peer) {
    peer_ = peer;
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
  std::string peer() const override { return peer_; }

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

  // Answered once and completely, with no breach.
  bool AnsweredOnce() const { return answers_ == 1 && complete_ && breaches_ == 0; }
  int status() const { return status_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& body() const { return body_; }
  bool chunked() const { return chunked_; }
  int chunks() const { return chunks_; }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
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
  int answers_ = 0;
  int breaches_ = 0;
  int chunks_ = 0;
  bool chunked_ = false;
  bool complete_ = false;
  int status_ = 0;
  std::string content_type_;
  std::string body_;
};
