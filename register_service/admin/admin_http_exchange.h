// CHttpExchange: the HTTP server's request as an IAdminExchange, and its
// streams as IAdminStreams.
//
// Loop thread. The exchange lives for the server's callback it was made
// in; a stream until its owner destroys it, which must be before the
// server goes.
#pragma once

#include "admin_exchange.h"

class CHttpRequest;
class CHttpServer;

class CHttpExchange : public IAdminExchange {
 public:
  explicit CHttpExchange(CHttpRequest* request) : request_(request) {}

  std::string method() const override;
  std::string raw_path() const override;
  bool query(const char* key, std::string* value) const override;
  bool query_well_formed() const override;
  const char* header(const char* name) const override;
  std::string request_body() const override;
  std::string peer() const override;
  std::string local_address() const override;
  void MarkAuthorized() override;

  void Reply(int status, const char* content_type, std::string_view body) override;
  void BeginChunked(int status, const char* content_type) override;
  void SendChunk(std::string_view bytes) override;
  void EndChunked() override;
  std::unique_ptr<IAdminStream> BeginStream(int status, const char* content_type,
                                            AdminStreamGoneCallback gone,
                                            AdminStreamDrainedCallback drained, void* owner,
                                            AdminStreamKind kind) override;

 private:
  CHttpRequest* request_;
};

// A stream of the HTTP server, by its id there (0 before it begins, once
// it has ended and once its client has gone).
class CHttpAdminStream : public IAdminStream {
 public:
  CHttpAdminStream(AdminStreamGoneCallback gone, AdminStreamDrainedCallback drained, void* owner)
      : gone_(gone), drained_(drained), owner_(owner) {}
  ~CHttpAdminStream() override;
  CHttpAdminStream(const CHttpAdminStream&) = delete;
  CHttpAdminStream& operator=(const CHttpAdminStream&) = delete;

  // Answers `request` with this stream; false when its server refuses.
  bool Begin(CHttpRequest* request, int status, const char* content_type, AdminStreamKind kind);

  void Send(std::string_view bytes) override;
  void End() override;
  size_t queued_bytes() const override;

 private:
  // The server's callbacks; `owner` is the stream.
  static void OnClosed(void* owner, int stream_id);
  static void OnDrained(void* owner, int stream_id);

  AdminStreamGoneCallback gone_;
  AdminStreamDrainedCallback drained_;
  void* owner_;
  CHttpServer* server_ = nullptr;
  int stream_id_ = 0;
};
