// CHttpExchange: the HTTP server's request as an IAdminExchange.
//
// Loop thread; lives for the server's callback it was made in.
#pragma once

#include "admin_exchange.h"

class CHttpRequest;

class CHttpExchange : public IAdminExchange {
 public:
  explicit CHttpExchange(CHttpRequest* request) : request_(request) {}

  std::string method() const override;
  std::string raw_path() const override;
  bool query(const char* key, std::string* value) const override;
  const char* header(const char* name) const override;
  std::string peer() const override;

  void Reply(int status, const char* content_type, std::string_view body) override;
  void BeginChunked(int status, const char* content_type) override;
  void SendChunk(std::string_view bytes) override;
  void EndChunked() override;

 private:
  CHttpRequest* request_;
};
