/*
 * Streams registry changes to connected watchers. Open greets a watcher with either the changes
 * after its last seen revision or a snapshot, then adds it to watchers_; from then on Publish and
 * OnTimer reach it through Write, which also measures how far it lags. Write only marks a slow
 * watcher, and its caller runs CutOffTooSlow once its loop over watchers_ is done. Each place that
 * adds or removes watchers calls KeepTimerFitting afterwards, so timer_id_ agrees with whether the
 * list is empty.
 */
#include "registry_watch.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "admin_exchange.h"
#include "log/log.h"
#include "network/i_network.h"
#include "network/network.h"
#include "watch_events.h"

namespace {

constexpr const char* kEventStream = "text/event-stream";
constexpr int kKeepaliveCheckMs = 1000;
// Changes a returning watcher missed are sent in pieces of about this
// size, not one chunk per change.
constexpr size_t kReplayPieceBytes = 65536;

bool InPrefix(const std::string& name, const std::string& prefix) {
  // A name shorter than the prefix does not match, and an empty prefix matches every name.
  return name.compare(0, prefix.size(), prefix) == 0;
}

// A Last-Event-ID: the decimal revision, digits only; false for anything
// else, which asks for a snapshot.
bool ParseEventId(const char* text, uint64_t* revision) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  if (std::find_if(text, end, [](char c) { return c < '0' || c > '9'; }) != end) return false;
  // A number past 64 bits, such as 18446744073709551616, fails here with an error code, so the
  // watcher gets a snapshot.
  const auto read = std::from_chars(text, end, *revision);
  return read.ec == std::errc() && read.ptr == end;
}

}  // namespace

struct CRegistryWatch::Watcher {
  CRegistryWatch* watch;
  std::string prefix;
  std::string peer;
  std::unique_ptr<IAdminStream> stream;
  // Bytes sent since the opening: the queue beyond what it was opened with
  // is the smaller of this and the whole queue, the opening leaving first.
  uint64_t sent_after_opening = 0;
  std::chrono::steady_clock::time_point last_write;
  bool too_slow = false;
};

CRegistryWatch::CRegistryWatch(INetWork* engine) : engine_(engine) {}

CRegistryWatch::~CRegistryWatch() {
  // Emptied first, so that KeepTimerFitting finds no watcher and deletes the timer, whose callback
  // holds this object's address.
  watchers_.clear();
  KeepTimerFitting();
}

bool CRegistryWatch::Open(IAdminExchange* exchange, const CRecordStore& registry,
                          int32_t expire_seconds) {
  // On the heap because its address is handed to BeginStream as the callback's context; growing or
  // compacting watchers_ moves only the pointers.
  auto watcher = std::make_unique<Watcher>();
  watcher->watch = this;
  exchange->query("prefix", &watcher->prefix);
  watcher->peer = exchange->peer();
  watcher->stream = exchange->BeginStream(200, kEventStream, &CRegistryWatch::OnStreamGone, nullptr,
                                          watcher.get(), AdminStreamKind::kEndless);
  if (watcher->stream == nullptr) return false;

  IAdminStream* stream = watcher->stream.get();
  uint64_t seen = 0;
  if (ParseEventId(exchange->header("Last-Event-ID"), &seen) &&
      history_.HoldsEverythingAfter(seen)) {
    // Sent once it reaches 65536 bytes, so it may exceed that by part of one event; the Send after
    // the loop carries the remainder.
    std::string piece;
    history_.ForEachAfter(seen, [&](const ChangeEntry& entry) {
      if (!InPrefix(entry.name, watcher->prefix)) return;
      piece += entry.event;
      if (piece.size() < kReplayPieceBytes) return;
      stream->Send(piece);
      piece.clear();
    });
    stream->Send(piece);
  } else {
    WriteSnapshotEvent(history_.revision(), expire_seconds, registry.InNameOrder(watcher->prefix),
                       [stream](std::string_view piece) { stream->Send(piece); });
  }
  watcher->last_write = std::chrono::steady_clock::now();
  watchers_.push_back(std::move(watcher));
  KeepTimerFitting();
  return true;
}

void CRegistryWatch::Publish(RecordChange change, std::string_view name,
                             const RegisteredServer* record) {
  // The event is built before Record runs, so it must carry the number Record is about to give: at
  // revision 41, ChangeEvent is passed 42.
  const ChangeEntry& entry = history_.Record(
      change, std::string(name), ChangeEvent(history_.revision() + 1, change, name, record));
  const auto now = std::chrono::steady_clock::now();
  bool cut_off = false;
  for (const auto& watcher : watchers_)
    if (InPrefix(entry.name, watcher->prefix) && !Write(watcher.get(), entry.event, now))
      cut_off = true;
  if (cut_off) CutOffTooSlow();
}

bool CRegistryWatch::Write(Watcher* watcher, std::string_view bytes,
                           std::chrono::steady_clock::time_point now) {
  if (watcher->too_slow) return false;
  watcher->stream->Send(bytes);
  watcher->sent_after_opening += bytes.size();
  watcher->last_write = now;
  // With 5000000 bytes of snapshot still queued and 300 sent since, the minimum is 300, so a large
  // opening does not count against the watcher.
  const uint64_t behind =
      std::min<uint64_t>(watcher->stream->queued_bytes(), watcher->sent_after_opening);
  watcher->too_slow = behind > kOutputHighMarkBytes;
  return !watcher->too_slow;
}

// Destroying a watcher's stream closes its connection and frees what was
// queued for it; no callback comes back for it.
void CRegistryWatch::CutOffTooSlow() {
  // Logged before the erase, which frees the peer text.
  for (const auto& watcher : watchers_)
    if (watcher->too_slow)
      LOG_WARN("CRegistryWatch::CutOffTooSlow", "watcher too slow, closed, peer:%s",
               watcher->peer.c_str());
  watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(),
                                 [](const std::unique_ptr<Watcher>& w) { return w->too_slow; }),
                  watchers_.end());
  KeepTimerFitting();
}

void CRegistryWatch::OnStreamGone(void* watcher) {
  auto* gone = static_cast<Watcher*>(watcher);
  // Forget destroys the watcher, so gone dangles once it returns.
  gone->watch->Forget(gone);
}

void CRegistryWatch::Forget(Watcher* watcher) {
  watchers_.erase(
      std::remove_if(watchers_.begin(), watchers_.end(),
                     [watcher](const std::unique_ptr<Watcher>& w) { return w.get() == watcher; }),
      watchers_.end());
  KeepTimerFitting();
}

void CRegistryWatch::OnTimer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  auto* watch = static_cast<CRegistryWatch*>(owner);
  const auto now = std::chrono::steady_clock::now();
  const auto quiet = std::chrono::seconds(kKeepaliveSeconds);
  bool cut_off = false;
  // Checked about once a second, a silent watcher gets its comment 15 to about 16 seconds after
  // its last write.
  for (const auto& watcher : watch->watchers_)
    if (now - watcher->last_write >= quiet && !watch->Write(watcher.get(), kKeepaliveComment, now))
      cut_off = true;
  if (cut_off) watch->CutOffTooSlow();
}

// The timer runs only while someone watches: an idle service has no
// wake-up of its own.
void CRegistryWatch::KeepTimerFitting() {
  // An id of 0 counts as a live timer; -1 means none. A call when nothing has changed does
  // nothing.
  if (watchers_.empty() && timer_id_ >= 0) {
    engine_->DeleteTimer(timer_id_);
    timer_id_ = -1;
  } else if (!watchers_.empty() && timer_id_ < 0) {
    timer_id_ = engine_->CreateTimer(kKeepaliveCheckMs, &CRegistryWatch::OnTimer, this);
  }
}
