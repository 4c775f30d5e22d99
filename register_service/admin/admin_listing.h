// CAdminListings: GET /v1/servers[?prefix=P][&state=S], the registry's
// records in name order as {"count":N,"servers":[...]}\n, written in slices
// so that a listing of any size never holds the loop for long nor holds
// much for a client that reads slowly or not at all.
//
// A listing walks the registry with CNameOrderWalk: its copy phase, which
// gives the count the document opens with, runs in steps on an engine
// timer; then each time the client's queue has drained to the low mark
// (kAdminStreamLowMarkBytes) the next records are written, until the
// queue is above the mark again or the slice's time has passed. The bytes
// are those of a listing written in one go when the registry does not
// change meanwhile; a record that changes is written as it stands when
// its turn comes, and one gone by then is left out (the count is then of
// the records the walk copied).
//
// Bounds: the copied names are what a listing holds beside its queue
// (about 30 bytes a name: some 30 MiB at a million records); at most
// kListingsWalking listings walk at once, the others wait their turn
// holding nothing. A client whose queue does not move is given up by the
// HTTP server after its idle time-out, which frees its turn.
//
// An exchange that cannot stream (tests, fuzzing) is answered at once, in
// one chunked answer, from a walk run to its end.
//
// Owned by the admin interface (admin_interface.h) once it listens;
// destroyed before its HTTP server (whose streams it holds) and the engine
// (whose timer it holds), which cuts the listings still open. Loop thread
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "name_order_walk.h"

class CRecordStore;
class IAdminExchange;
class INetWork;

// Listings that hold copied names at once.
constexpr size_t kListingsWalking = 8;
// The longest the listings work in one turn of the loop: one drained
// call, or one tick of the timer for all of them together.
constexpr int kListingSliceMs = 1;

class CAdminListings {
 public:
  // `engine` null: no timer, every listing is answered in one go.
  // `in_time` (null: every record is) tells the records whose time has not
  // passed: one past it that no sweep has reached yet is never listed.
  CAdminListings(INetWork* engine, const CRecordStore* registry,
                 CNameOrderWalk::Admits in_time = nullptr);
  ~CAdminListings();
  CAdminListings(const CAdminListings&) = delete;
  CAdminListings& operator=(const CAdminListings&) = delete;

  // Answers `exchange` (a GET /v1/servers, its client authorized); the
  // status it answered with (200).
  int Open(IAdminExchange* exchange);

  // Listings not yet ended, walking or waiting.
  size_t open() const { return listings_.size(); }
  // Names the open listings hold copies of, in bytes.
  size_t held_bytes() const;

 private:
  struct Listing;

  static void OnGone(void* listing);
  static void OnDrained(void* listing);
  static void OnTimer(void* owner, int32_t timer_id, float elapsed);
  // Lets waiting listings start walking while there is room.
  void GiveTurns();
  // Copies for a while; once copied, writes the head and the first slices.
  void Copy(Listing* listing, std::chrono::steady_clock::time_point until);
  // Writes records until the queue is above the low mark, the slice's time
  // is up or the listing is done (then ended and forgotten).
  void Write(Listing* listing, std::chrono::steady_clock::time_point until);
  void Forget(Listing* listing);
  void KeepTimerFitting();

  INetWork* engine_;
  const CRecordStore* registry_;
  CNameOrderWalk::Admits in_time_;
  std::vector<std::unique_ptr<Listing>> listings_;
  int timer_id_ = -1;
  size_t ticks_ = 0;
};
