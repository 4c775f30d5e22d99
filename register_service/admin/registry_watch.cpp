#include "registry_watch.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "admin_exchange.h"
#include "log/log.h"
#include "name_order_walk.h"
#include "network/i_network.h"
#include "watch_events.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kEventStream = "text/event-stream";
constexpr int kKeepaliveCheckMs = 1000;
// The timer that runs the snapshots' copy phases.
constexpr int kCopyTickMs = 1;
// The longest the snapshots work in one turn of the loop: one drained
// call, or one tick of the copy timer for all of them together.
constexpr int kSnapshotSliceMs = 1;
// Records per piece of a snapshot: enough that the JSON writer's set-up
// per piece does not show.
constexpr size_t kSnapshotRecordsPerPiece = 256;

bool InPrefix(const std::string& name, const std::string& prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

// A Last-Event-ID: the decimal revision, digits only; false for anything
// else, which asks for a snapshot.
bool ParseEventId(const char* text, uint64_t* revision) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  if (std::find_if(text, end, [](char c) { return c < '0' || c > '9'; }) != end) return false;
  const auto read = std::from_chars(text, end, *revision);
  return read.ec == std::errc() && read.ptr == end;
}

// "ip:port" without its port.
std::string AddressOf(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The names' texts, comma-separated, as a renew event holds them.
template <typename Names>
std::string Joined(const Names& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ',';
    joined += NameText(name);
  }
  return joined;
}

// Each name once, when `names` has grown past `*bound`: a record renewed
// many times in a second is named once. The bound then doubles past what
// is left, so that names that are all different are not sorted again at
// each one added.
void KeepEachOnce(std::vector<std::string>* names, size_t* bound) {
  if (names->size() <= *bound) return;
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  *bound = std::max(*bound, 2 * names->size());
}

// Where the first sort of renewed names comes, for a registry of `records`.
size_t FirstBound(size_t records) { return 2 * records + 1024; }

Clock::time_point SliceFromNow() {
  return Clock::now() + std::chrono::milliseconds(kSnapshotSliceMs);
}

bool TimeIsUp(Clock::time_point until) { return Clock::now() >= until; }

}  // namespace

struct CRegistryWatch::Watcher {
  enum class Phase {
    kWaiting,   // for a turn to walk its snapshot
    kCopying,   // the snapshot's names
    kSnapshot,  // the snapshot's event is being written
    kLive,      // the changes after `revision`
  };

  CRegistryWatch* watch = nullptr;
  std::string prefix;
  std::string peer;
  std::string address;
  std::unique_ptr<IAdminStream> stream;
  Phase phase = Phase::kWaiting;
  // Every change up to it has been sent, or is in the snapshot.
  uint64_t revision = 0;
  std::unique_ptr<CNameOrderWalk> walk;  // while its snapshot is walked
  bool sent_any_record = false;          // of the snapshot
  // Sent to since the last drained call: the next write waits for it.
  bool awaiting_drain = false;
  // A snapshot's turn sent nothing, so no drained call will come.
  bool needs_tick = false;
  Clock::time_point last_write;
  // Stall watch: the queue at the last check, and when it last moved.
  size_t queued_at_check = 0;
  Clock::time_point last_progress;
  // Asked for renew events; the renewed names it could not be sent yet,
  // their bytes, and the time of the renew event they first missed.
  bool renewals = false;
  std::vector<std::string> missed;
  size_t missed_bound = 0;  // KeepEachOnce's
  size_t missed_bytes = 0;
  int64_t missed_since_ms = 0;
  bool missed_too_many = false;
};

CRegistryWatch::CRegistryWatch(INetWork* engine) : engine_(engine) {}

CRegistryWatch::~CRegistryWatch() {
  watchers_.clear();
  KeepTimersFitting();
}

bool CRegistryWatch::Open(IAdminExchange* exchange, const CRecordStore& registry,
                          int32_t expire_seconds, bool cap_per_address) {
  registry_ = &registry;
  expire_seconds_ = expire_seconds;
  auto watcher = std::make_unique<Watcher>();
  watcher->watch = this;
  exchange->query("prefix", &watcher->prefix);
  std::string renew;
  watcher->renewals = exchange->query("renew", &renew) && renew == "1";
  watcher->peer = exchange->peer();
  watcher->address = AddressOf(watcher->peer);
  if (cap_per_address &&
      static_cast<size_t>(std::count_if(watchers_.begin(), watchers_.end(), [&](const auto& held) {
        return held->address == watcher->address;
      })) >= kWatchersPerAddress)
    return false;
  watcher->stream =
      exchange->BeginStream(200, kEventStream, &CRegistryWatch::OnStreamGone,
                            &CRegistryWatch::OnDrained, watcher.get(), AdminStreamKind::kEndless);
  if (watcher->stream == nullptr) return false;

  Watcher* opened = watcher.get();
  if (opened->renewals) ++renewal_watchers_;
  opened->last_write = opened->last_progress = Clock::now();
  watchers_.push_back(std::move(watcher));
  uint64_t seen = 0;
  if (ParseEventId(exchange->header("Last-Event-ID"), &seen) &&
      history_.HoldsEverythingAfter(seen)) {
    opened->phase = Watcher::Phase::kLive;
    opened->revision = seen;
    CatchUp(opened);
  } else {
    StartSnapshot(opened);
  }
  KeepTimersFitting();
  return true;
}

void CRegistryWatch::Publish(RecordChange change, std::string_view name,
                             const RegisteredServer* record) {
  // The stream tells of content; a renewal is news only to the watchers
  // that follow ages, in the next renew event.
  if (change == RecordChange::kRenew) {
    if (renewal_watchers_ == 0) return;
    if (renewed_.empty()) renewed_bound_ = FirstBound(registry_->size());
    renewed_.emplace_back(name);
    KeepEachOnce(&renewed_, &renewed_bound_);
    return;
  }
  const ChangeEntry& entry = history_.Record(
      change, std::string(name), ChangeEvent(history_.revision() + 1, change, name, record));
  for (const auto& watcher : watchers_) {
    // Only one that is caught up and drained takes it now; the others are
    // sent it from the history when they drain.
    if (watcher->phase != Watcher::Phase::kLive || watcher->awaiting_drain ||
        watcher->revision + 1 != entry.revision)
      continue;
    watcher->revision = entry.revision;
    if (InPrefix(entry.name, watcher->prefix)) Send(watcher.get(), entry.event);
  }
}

void CRegistryWatch::Send(Watcher* watcher, std::string_view bytes) {
  watcher->stream->Send(bytes);
  watcher->awaiting_drain = true;
  watcher->last_write = Clock::now();
}

void CRegistryWatch::StartSnapshot(Watcher* watcher) {
  watcher->phase = Watcher::Phase::kWaiting;
  watcher->walk.reset();
  GiveTurns();
}

// The snapshot stands at the revision its walk began at: a record made
// after that is not in it, and its change comes after the snapshot.
void CRegistryWatch::GiveTurns() {
  size_t walking = 0;
  for (const auto& watcher : watchers_)
    if (watcher->walk != nullptr) ++walking;
  for (const auto& watcher : watchers_) {
    if (walking >= kSnapshotsWalking) break;
    if (watcher->phase != Watcher::Phase::kWaiting) continue;
    watcher->walk = std::make_unique<CNameOrderWalk>(watcher->prefix);
    watcher->revision = history_.revision();
    watcher->phase = Watcher::Phase::kCopying;
    ++walking;
  }
  KeepTimersFitting();
}

void CRegistryWatch::Copy(Watcher* watcher, Clock::time_point until) {
  while (!watcher->walk->CopyStep(*registry_))
    if (TimeIsUp(until)) return;
  watcher->phase = Watcher::Phase::kSnapshot;
  watcher->sent_any_record = false;
  Send(watcher, SnapshotEventHead(watcher->revision, expire_seconds_));
  WriteSnapshot(watcher, until);
}

void CRegistryWatch::WriteSnapshot(Watcher* watcher, Clock::time_point until) {
  bool sent = false;
  std::vector<const StoredRecord*> records;
  while (!watcher->walk->done()) {
    if (watcher->stream->queued_bytes() > kAdminStreamLowMarkBytes || TimeIsUp(until)) {
      // Without a send no drained call follows: the timer gives the next turn.
      watcher->needs_tick = !sent;
      KeepTimersFitting();
      return;
    }
    records.clear();
    watcher->walk->MergeStep(*registry_, kSnapshotRecordsPerPiece,
                             [&](const StoredRecord& record) { records.push_back(&record); });
    if (records.empty()) continue;
    Send(watcher, SnapshotRecords(records.data(), records.data() + records.size(),
                                  watcher->sent_any_record));
    watcher->sent_any_record = true;
    sent = true;
  }
  Send(watcher, kSnapshotEventTail);
  watcher->walk.reset();
  watcher->needs_tick = false;
  watcher->phase = Watcher::Phase::kLive;
  GiveTurns();
}

// The piece goes whole; the next one waits for the drained call.
void CRegistryWatch::CatchUp(Watcher* watcher) {
  if (watcher->revision == history_.revision()) return;
  if (!history_.HoldsEverythingAfter(watcher->revision)) {
    StartSnapshot(watcher);
    return;
  }
  std::string piece;
  history_.VisitAfter(watcher->revision, [&](const ChangeEntry& entry) {
    if (InPrefix(entry.name, watcher->prefix)) piece += entry.event;
    watcher->revision = entry.revision;
    return piece.size() < kReplayPieceBytes;
  });
  if (!piece.empty()) Send(watcher, piece);
}

void CRegistryWatch::OnStreamGone(void* watcher) {
  auto* gone = static_cast<Watcher*>(watcher);
  gone->watch->Forget(gone);
}

void CRegistryWatch::OnDrained(void* owner) {
  auto* watcher = static_cast<Watcher*>(owner);
  watcher->awaiting_drain = false;
  watcher->last_progress = Clock::now();
  switch (watcher->phase) {
    case Watcher::Phase::kSnapshot:
      watcher->watch->WriteSnapshot(watcher, SliceFromNow());
      break;
    case Watcher::Phase::kLive:
      if (!watcher->watch->SendMissedRenewals(watcher)) watcher->watch->CatchUp(watcher);
      break;
    case Watcher::Phase::kWaiting:
    case Watcher::Phase::kCopying:
      break;
  }
}

// The snapshots due share one slice, the first of them taking turns from
// tick to tick.
void CRegistryWatch::OnCopyTimer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  auto* watch = static_cast<CRegistryWatch*>(owner);
  std::vector<Watcher*> due;
  for (const auto& watcher : watch->watchers_)
    if (watcher->phase == Watcher::Phase::kCopying || watcher->needs_tick)
      due.push_back(watcher.get());
  if (!due.empty()) std::rotate(due.begin(), due.begin() + watch->ticks_++ % due.size(), due.end());
  const Clock::time_point until = SliceFromNow();
  for (Watcher* watcher : due) {
    if (TimeIsUp(until)) break;
    if (!watch->Holds(watcher)) continue;
    if (watcher->phase == Watcher::Phase::kCopying) {
      watch->Copy(watcher, until);
    } else if (watcher->phase == Watcher::Phase::kSnapshot) {
      watch->WriteSnapshot(watcher, until);
    }
  }
  watch->KeepTimersFitting();
}

// A comment in the middle of a snapshot's event would break its data
// line, so a watcher writing one is not sent any.
void CRegistryWatch::OnTimer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  auto* watch = static_cast<CRegistryWatch*>(owner);
  const auto now = Clock::now();
  const auto quiet = std::chrono::seconds(kKeepaliveSeconds);
  watch->SendRenewals();
  for (const auto& watcher : watch->watchers_)
    if (now - watcher->last_write >= quiet && !watcher->awaiting_drain &&
        watcher->phase != Watcher::Phase::kSnapshot)
      watch->Send(watcher.get(), kKeepaliveComment);
  watch->CutOffStalled();
}

// A queue that shrank since the last check, or a drained call since the
// last write, is progress; a queue that stood still for the whole stall
// time while it held something is not. A queue past its bound is cut at
// once, stalled or not.
void CRegistryWatch::CutOffStalled() {
  const auto now = Clock::now();
  const auto stall = std::chrono::seconds(kWatchStallSeconds);
  std::vector<Watcher*> stalled;
  for (const auto& watcher : watchers_) {
    const size_t queued = watcher->stream->queued_bytes();
    if (!watcher->awaiting_drain || queued == 0 || queued < watcher->queued_at_check)
      watcher->last_progress = now;
    watcher->queued_at_check = queued;
    if (now - watcher->last_progress >= stall || queued > kWatcherQueueBoundBytes)
      stalled.push_back(watcher.get());
  }
  // Destroying a watcher's stream closes its connection and frees what was
  // queued for it; no callback comes back for it.
  for (Watcher* watcher : stalled) {
    LOG_WARN("CRegistryWatch::CutOffTooSlow", "watcher too slow, closed, peer:%s",
             watcher->peer.c_str());
    Forget(watcher);
  }
}

void CRegistryWatch::SendRenewals() {
  if (renewal_watchers_ == 0) {
    renewed_.clear();
    return;
  }
  const int64_t at_ms = WallClockMs();
  std::vector<std::string_view> names;
  for (const auto& watcher : watchers_) {
    if (!watcher->renewals) continue;
    names.clear();
    for (const std::string& name : renewed_)
      if (InPrefix(name, watcher->prefix)) names.push_back(name);
    if (watcher->phase == Watcher::Phase::kLive && !watcher->awaiting_drain &&
        watcher->missed.empty() && !watcher->missed_too_many) {
      Send(watcher.get(), RenewEvent(at_ms, Joined(names)));
      continue;
    }
    // A snapshot not begun yet reads every record as it stands then.
    if (watcher->phase == Watcher::Phase::kWaiting || watcher->phase == Watcher::Phase::kCopying)
      continue;
    if (watcher->missed.empty()) {
      watcher->missed_since_ms = at_ms;
      watcher->missed_bound = FirstBound(registry_->size());
    }
    KeepMissed(watcher.get(), names);
  }
  renewed_.clear();
}

void CRegistryWatch::KeepMissed(Watcher* watcher, const std::vector<std::string_view>& names) {
  if (watcher->missed_too_many) return;
  for (std::string_view name : names) {
    watcher->missed.emplace_back(name);
    watcher->missed_bytes += name.size() + 3;
  }
  if (watcher->missed.size() > watcher->missed_bound) {
    KeepEachOnce(&watcher->missed, &watcher->missed_bound);
    watcher->missed_bytes = 0;
    for (const std::string& name : watcher->missed) watcher->missed_bytes += name.size() + 3;
  }
  // A live watcher this far behind is better sent every record afresh.
  if (watcher->phase == Watcher::Phase::kLive && watcher->missed_bytes > kMissedRenewalsBytes) {
    watcher->missed.clear();
    watcher->missed_bytes = 0;
    watcher->missed_too_many = true;
  }
}

bool CRegistryWatch::SendMissedRenewals(Watcher* watcher) {
  if (watcher->missed_too_many) {
    watcher->missed_too_many = false;
    StartSnapshot(watcher);
    return true;
  }
  if (watcher->missed.empty()) return false;
  Send(watcher, RenewEvent(watcher->missed_since_ms, Joined(watcher->missed)));
  watcher->missed.clear();
  watcher->missed_bytes = 0;
  return true;
}

bool CRegistryWatch::Holds(const Watcher* watcher) const {
  return std::any_of(watchers_.begin(), watchers_.end(),
                     [watcher](const std::unique_ptr<Watcher>& w) { return w.get() == watcher; });
}

void CRegistryWatch::Forget(Watcher* watcher) {
  if (watcher->renewals) --renewal_watchers_;
  watchers_.erase(
      std::remove_if(watchers_.begin(), watchers_.end(),
                     [watcher](const std::unique_ptr<Watcher>& w) { return w.get() == watcher; }),
      watchers_.end());
  GiveTurns();
  KeepTimersFitting();
}

// The timers run only while they have something to do: an idle service
// has no wake-up of its own.
void CRegistryWatch::KeepTimersFitting() {
  if (watchers_.empty() && timer_id_ >= 0) {
    engine_->DeleteTimer(timer_id_);
    timer_id_ = -1;
  } else if (!watchers_.empty() && timer_id_ < 0) {
    timer_id_ = engine_->CreateTimer(kKeepaliveCheckMs, &CRegistryWatch::OnTimer, this);
  }
  const bool copying = std::any_of(watchers_.begin(), watchers_.end(), [](const auto& watcher) {
    return watcher->phase == Watcher::Phase::kCopying || watcher->needs_tick;
  });
  if (!copying && copy_timer_id_ >= 0) {
    engine_->DeleteTimer(copy_timer_id_);
    copy_timer_id_ = -1;
  } else if (copying && copy_timer_id_ < 0) {
    copy_timer_id_ = engine_->CreateTimer(kCopyTickMs, &CRegistryWatch::OnCopyTimer, this);
  }
}
