// CRegistryWatch: the registry's change stream, GET /v1/watch.
//
// Every change to the registry is numbered and kept (change_history.h),
// written once as its event (watch_events.h) and sent at once, in the loop
// thread, to every watcher whose prefix its name starts with. A new watcher
// is sent a snapshot first; one that comes back with the id of the last
// event it saw is sent what it missed instead, while the history holds it.
//
// Pacing: a watcher is written to only when what is queued for it has
// drained to the low mark (kAdminStreamLowMarkBytes). One that is caught
// up is sent a change at once; the changes that come while it has not
// drained yet are not queued for it: it keeps only the revision it has
// been sent up to, and is sent the rest from the history, many changes in
// one piece, when it drains. A watcher that fell behind further than the
// history reaches is sent a fresh snapshot in the stream, and goes on
// from there. Its snapshot is written like a listing (admin_listing.h):
// names copied in steps on a timer, records written as it drains, at
// most kSnapshotsWalking snapshots holding names at once.
//
// Bounds: what a watcher holds is its queue, at most the low mark and one
// piece (kReplayPieceBytes of changes, or a slice of its snapshot), and,
// while its snapshot is written, the names copied for it. All watchers
// together hold at most the stream cap (128) times that, plus the names
// of kSnapshotsWalking snapshots. A watcher that keeps reading is never
// cut, however fast the changes come; one whose queue has not moved for
// kWatchStallSeconds, or holds more than kWatcherQueueBoundBytes (which
// the pacing never lets it reach), is cut off, with one WARN line naming
// its client.
// Without an admin token, one client address may hold at most
// kWatchersPerAddress streams, so that no one client takes the room of
// all. A watcher that has been sent nothing for kKeepaliveSeconds is sent
// a comment, so that proxies keep the stream; one engine timer, which
// runs only while there are watchers, sees to it and to the stalls.
//
// Renewals: a watcher that asks with the query renew=1 is also sent, once
// a second, a renew event (watch_events.h) naming the records under its
// prefix that were renewed in that second, so that it can follow every
// record's age; it is sent one, empty, when none was, so that it knows
// what it holds is current. Others are sent exactly the events above. A
// renew event waits for the drained call like any write: the names a
// watcher cannot be sent yet are kept for it while it writes its snapshot
// (each name once, sorted out whenever they grow past twice the
// registry's names and then past twice what was left), and while it is live up to
// kMissedRenewalsBytes, past which it is sent a fresh snapshot instead,
// which holds every record's time. One waiting for or copying its
// snapshot keeps none: the records it will be sent are read as they
// stand.
//
// Owned by the admin interface (admin_interface.h) once it listens;
// destroyed before its HTTP server (whose streams it holds) and the engine
// (whose timer it holds), which closes every stream. Loop thread only.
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
constexpr int kWatchStallSeconds = 10;
constexpr size_t kWatcherQueueBoundBytes = 4u << 20;
constexpr size_t kWatchersPerAddress = 16;
constexpr size_t kSnapshotsWalking = 4;
// Changes sent to a watcher in one piece when it catches up.
constexpr size_t kReplayPieceBytes = 65536;
// Renewed names kept for a live watcher that has not drained, at most.
constexpr size_t kMissedRenewalsBytes = 4 * kReplayPieceBytes;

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
  // `expire_seconds`; with the renew events when its query has renew=1. `registry` must outlive the
  // watch. False, the request unanswered, when no stream can be begun, or when `cap_per_address`
  // and its client's address holds kWatchersPerAddress streams already.
  bool Open(IAdminExchange* exchange, const CRecordStore& registry, int32_t expire_seconds,
            bool cap_per_address);
  // Numbers the change, keeps it and sends it to the watchers of `name`
  // that are caught up: `record` is the record as it now stands after a
  // put, null after a delete or an expiry. A renewal is only noted for
  // the next renew event, while a watcher asked for them.
  void Publish(RecordChange change, std::string_view name, const RegisteredServer* record);
  // The registry's change callback (CRegistry::ChangeCallback) for the
  // watch `owner`: Publish.
  static void on_change(void* owner, RecordChange change, std::string_view name,
                        const RegisteredServer* record) {
    static_cast<CRegistryWatch*>(owner)->Publish(change, name, record);
  }

  const CChangeHistory& history() const { return history_; }
  size_t watchers() const { return watchers_.size(); }

 private:
  struct Watcher;

  static void OnStreamGone(void* watcher);
  static void OnDrained(void* watcher);
  static void OnTimer(void* owner, int32_t timer_id, float elapsed);
  static void OnCopyTimer(void* owner, int32_t timer_id, float elapsed);
  // Sends `bytes` to `watcher`, which then waits for its drained call.
  void Send(Watcher* watcher, std::string_view bytes);
  // Lets watchers waiting for their snapshot start it while there is room.
  void GiveTurns();
  // Puts `watcher` in line for a snapshot.
  void StartSnapshot(Watcher* watcher);
  // Copies for a while; once copied, writes the snapshot's head and on.
  void Copy(Watcher* watcher, std::chrono::steady_clock::time_point until);
  // Writes the snapshot until the queue is above the low mark or the
  // slice's time is up; once done, goes on with the changes since.
  void WriteSnapshot(Watcher* watcher, std::chrono::steady_clock::time_point until);
  // Sends the changes after the watcher's revision, one piece of them.
  void CatchUp(Watcher* watcher);
  // Cuts off, with the WARN line, the watchers whose queue stood still.
  void CutOffStalled();
  // Sends each watcher that asked for them the renewals since the last
  // call, or keeps them for it.
  void SendRenewals();
  // Sends what was kept for `watcher`, or a fresh snapshot when too much
  // was; true when it was sent anything.
  bool SendMissedRenewals(Watcher* watcher);
  void KeepMissed(Watcher* watcher, const std::vector<std::string_view>& names);
  bool Holds(const Watcher* watcher) const;
  void Forget(Watcher* watcher);
  void KeepTimersFitting();

  INetWork* engine_;
  CChangeHistory history_;
  const CRecordStore* registry_ = nullptr;
  int32_t expire_seconds_ = 0;
  std::vector<std::unique_ptr<Watcher>> watchers_;
  int timer_id_ = -1;
  int copy_timer_id_ = -1;
  size_t ticks_ = 0;
  // Renewed since the last renew event, while any watcher asked for them.
  std::vector<std::string> renewed_;
  size_t renewed_bound_ = 0;  // where its names are next made each one once
  size_t renewal_watchers_ = 0;
};
