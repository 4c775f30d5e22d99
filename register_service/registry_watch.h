// CRegistryWatch: the registry's change stream, GET /v1/watch.
//
// Every change to the registry is numbered and kept (change_history.h),
// written once as its event (watch_events.h) and sent at once, in the loop
// thread, to every watcher whose prefix its name starts with. A new watcher
// is sent a snapshot first; one that comes back with the id of the last
// event it saw is sent what it missed instead, while the history holds it.
//
// Bounds: the events queued for a watcher behind what it was opened with
// (a snapshot, or the changes it missed, sent whatever their size) may pass
// the engine's own bound on a peer's queued replies, kOutputHighMarkBytes,
// only once: the watcher is then cut off, with one WARN line naming its
// client. A watcher that has been sent nothing for kKeepaliveSeconds is
// sent a comment, so that proxies keep the stream; one engine timer, which
// runs only while there are watchers, sees to it.
//
// Owned by the controller while its admin interface runs; destroyed before
// the admin server (whose streams it holds) and the engine (whose timer it
// holds), which closes every stream. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "change_history.h"
#include "record_change.h"
#include "record_store.h"
#include "server_info.h"

class IAdminExchange;
class IAdminStream;
class INetWork;

constexpr int kKeepaliveSeconds = 15;

class CRegistryWatch {
 public:
  explicit CRegistryWatch(INetWork* engine);
  ~CRegistryWatch();
  CRegistryWatch(const CRegistryWatch&) = delete;
  CRegistryWatch& operator=(const CRegistryWatch&) = delete;

  // Answers `exchange` (a GET /v1/watch, its client authorized) with a
  // stream of the records under its "prefix" query (all without one): the
  // changes after its Last-Event-ID header when the history holds all of
  // them, else a snapshot of `registry` first, which shows
  // `expire_seconds`. False, the request unanswered, when no stream can be
  // begun.
  bool Open(IAdminExchange* exchange, const CRecordStore& registry, int32_t expire_seconds);
  // Numbers the change, keeps it and sends it to the watchers of `name`:
  // `record` is the record as it now stands after a put, null after a
  // delete or an expiry.
  void Publish(RecordChange change, std::string_view name, const RegisteredServer* record);

  const CChangeHistory& history() const { return history_; }
  size_t watchers() const { return watchers_.size(); }

 private:
  struct Watcher;

  static void OnStreamGone(void* watcher);
  static void OnTimer(void* owner, int32_t timer_id, float elapsed);
  // Sends `bytes` to `watcher` after it was opened; false when that took
  // its queue past the bound and it must be cut off.
  bool Write(Watcher* watcher, std::string_view bytes, std::chrono::steady_clock::time_point now);
  // Cuts off, with the WARN line, the watchers Write refused.
  void CutOffTooSlow();
  void Forget(Watcher* watcher);
  void KeepTimerFitting();

  INetWork* engine_;
  CChangeHistory history_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
  int timer_id_ = -1;
};
