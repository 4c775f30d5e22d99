#include "admin_listing.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "admin_exchange.h"
#include "admin_json.h"
#include "name_order_walk.h"
#include "network/i_network.h"
#include "record_store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json";
// Records written per chunk of a listing: large enough that the writer's
// set-up per chunk does not show, small enough that no piece of the
// answer grows with the registry.
constexpr size_t kRecordsPerChunk = 256;
// The timer that runs the copy phases: short, so that a listing starts
// writing soon after it was asked for.
constexpr int kCopyTickMs = 1;

// The listing's filters; an absent one lets every record through.
struct ListingFilter {
  std::string prefix;
  bool by_state = false;
  std::string state;
};

// `in_time` (null: every record is) leaves out the records past their time
// that no sweep has reached yet.
std::unique_ptr<CNameOrderWalk> WalkFor(const ListingFilter& filter,
                                        const CNameOrderWalk::Admits& in_time) {
  CNameOrderWalk::Admits admits;
  if (filter.by_state || in_time)
    admits = [by_state = filter.by_state, state = filter.state,
              in_time](const StoredRecord& record) {
      return (!by_state || record.state() == state) && (!in_time || in_time(record));
    };
  return std::make_unique<CNameOrderWalk>(filter.prefix, std::move(admits));
}

// The next records of `walk` as the listing writes them; empty when the
// names it took were all gone.
std::string NextBatch(const CRecordStore& registry, CNameOrderWalk* walk, bool* sent_any) {
  Json::Value batch(Json::arrayValue);
  walk->MergeStep(registry, kRecordsPerChunk, [&](const StoredRecord& record) {
    batch.append(RecordValue(record.name(), record.Copy()));
  });
  if (batch.empty()) return std::string();
  std::string piece = ListingBatch(batch, *sent_any);
  *sent_any = true;
  return piece;
}

// For an exchange that cannot stream: the same walk, to its end, now.
void AnswerAtOnce(const CRecordStore& registry, const ListingFilter& filter,
                  const CNameOrderWalk::Admits& in_time, IAdminExchange* exchange) {
  std::unique_ptr<CNameOrderWalk> walk = WalkFor(filter, in_time);
  while (!walk->CopyStep(registry)) {
  }
  const ListingFrame frame = ListingFrameFor(walk->count());
  exchange->BeginChunked(200, kJson);
  exchange->SendChunk(frame.head);
  bool sent_any = false;
  while (!walk->done()) {
    const std::string piece = NextBatch(registry, walk.get(), &sent_any);
    if (!piece.empty()) exchange->SendChunk(piece);
  }
  exchange->SendChunk(frame.tail);
  exchange->EndChunked();
}

Clock::time_point SliceFromNow() {
  return Clock::now() + std::chrono::milliseconds(kListingSliceMs);
}

bool TimeIsUp(Clock::time_point until) { return Clock::now() >= until; }

}  // namespace

struct CAdminListings::Listing {
  CAdminListings* owner = nullptr;
  ListingFilter filter;
  std::unique_ptr<IAdminStream> stream;
  std::unique_ptr<CNameOrderWalk> walk;  // null while waiting for a turn
  bool writing = false;                  // the head is out
  // Its last turn sent nothing, so no drained call will come: the timer
  // gives it the next one.
  bool needs_tick = false;
  bool sent_any = false;
  std::string tail;
};

CAdminListings::CAdminListings(INetWork* engine, const CRecordStore* registry,
                               CNameOrderWalk::Admits in_time)
    : engine_(engine), registry_(registry), in_time_(std::move(in_time)) {}

CAdminListings::~CAdminListings() {
  listings_.clear();
  KeepTimerFitting();
}

int CAdminListings::Open(IAdminExchange* exchange) {
  auto listing = std::make_unique<Listing>();
  listing->owner = this;
  exchange->query("prefix", &listing->filter.prefix);
  listing->filter.by_state = exchange->query("state", &listing->filter.state);
  if (engine_ != nullptr)
    listing->stream =
        exchange->BeginStream(200, kJson, &CAdminListings::OnGone, &CAdminListings::OnDrained,
                              listing.get(), AdminStreamKind::kAnswer);
  if (listing->stream == nullptr) {
    AnswerAtOnce(*registry_, listing->filter, in_time_, exchange);
    return 200;
  }
  listings_.push_back(std::move(listing));
  GiveTurns();
  KeepTimerFitting();
  return 200;
}

size_t CAdminListings::held_bytes() const {
  size_t bytes = 0;
  for (const auto& listing : listings_)
    if (listing->walk != nullptr) bytes += listing->walk->held_bytes();
  return bytes;
}

void CAdminListings::GiveTurns() {
  size_t walking = 0;
  for (const auto& listing : listings_)
    if (listing->walk != nullptr) ++walking;
  for (const auto& listing : listings_) {
    if (walking >= kListingsWalking) return;
    if (listing->walk != nullptr) continue;
    listing->walk = WalkFor(listing->filter, in_time_);
    ++walking;
  }
}

void CAdminListings::Copy(Listing* listing, Clock::time_point until) {
  while (!listing->walk->CopyStep(*registry_))
    if (TimeIsUp(until)) return;
  const ListingFrame frame = ListingFrameFor(listing->walk->count());
  listing->tail = frame.tail;
  listing->writing = true;
  listing->stream->Send(frame.head);
  Write(listing, until);
}

// Sending at least once keeps the drained calls coming. A turn that sent
// nothing (its time went on names that had gone, or the queue it was
// called for stood above the mark by the stream's own count) gets no
// drained call after it: the timer gives it the next turn.
void CAdminListings::Write(Listing* listing, Clock::time_point until) {
  bool sent = false;
  for (;;) {
    if (listing->walk->done()) {
      listing->stream->Send(listing->tail);
      listing->stream->End();
      Forget(listing);
      return;
    }
    if (listing->stream->queued_bytes() > kAdminStreamLowMarkBytes || TimeIsUp(until)) break;
    const std::string piece = NextBatch(*registry_, listing->walk.get(), &listing->sent_any);
    if (piece.empty()) continue;
    listing->stream->Send(piece);
    sent = true;
  }
  listing->needs_tick = !sent;
  KeepTimerFitting();
}

void CAdminListings::OnGone(void* listing) {
  auto* gone = static_cast<Listing*>(listing);
  gone->owner->Forget(gone);
}

void CAdminListings::OnDrained(void* listing) {
  auto* drained = static_cast<Listing*>(listing);
  if (drained->writing) drained->owner->Write(drained, SliceFromNow());
}

// The listings due share one slice, the first of them taking turns from
// tick to tick, so that many at once cost the loop no more than one.
void CAdminListings::OnTimer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  auto* listings = static_cast<CAdminListings*>(owner);
  std::vector<Listing*> due;
  for (const auto& listing : listings->listings_)
    if (listing->walk != nullptr && (!listing->writing || listing->needs_tick))
      due.push_back(listing.get());
  if (!due.empty())
    std::rotate(due.begin(), due.begin() + listings->ticks_++ % due.size(), due.end());
  const Clock::time_point until = SliceFromNow();
  // A turn may end its listing, and so change the list: each is looked
  // up again before its turn.
  for (Listing* listing : due) {
    if (TimeIsUp(until)) break;
    const bool still_open = std::any_of(
        listings->listings_.begin(), listings->listings_.end(),
        [listing](const std::unique_ptr<Listing>& held) { return held.get() == listing; });
    if (!still_open) continue;
    if (listing->writing) {
      listings->Write(listing, until);
    } else {
      listings->Copy(listing, until);
    }
  }
  listings->KeepTimerFitting();
}

void CAdminListings::Forget(Listing* listing) {
  listings_.erase(std::remove_if(listings_.begin(), listings_.end(),
                                 [listing](const std::unique_ptr<Listing>& held) {
                                   return held.get() == listing;
                                 }),
                  listings_.end());
  GiveTurns();
  KeepTimerFitting();
}

// The timer runs only while a listing copies or waits for a turn of it.
void CAdminListings::KeepTimerFitting() {
  const bool wanted = std::any_of(listings_.begin(), listings_.end(), [](const auto& listing) {
    return listing->walk != nullptr && (!listing->writing || listing->needs_tick);
  });
  if (!wanted && timer_id_ >= 0) {
    engine_->DeleteTimer(timer_id_);
    timer_id_ = -1;
  } else if (wanted && timer_id_ < 0 && engine_ != nullptr) {
    timer_id_ = engine_->CreateTimer(kCopyTickMs, &CAdminListings::OnTimer, this);
  }
}
