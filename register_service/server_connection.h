// CServerConnection: one receive slot per open connection, in which the
// byte stream is reassembled into frames (s2s_frame.h) that go to the frame
// callback its owner gives it.
//
//   ServerSlot:  addr[32] | port | recv_len | msg_len | buffer[kSlotBytes]
//                                                      |<- current frame ->|
//                                      0..3 length, 4..7 msg id, 8.. body
//
// The small fields come first, beside the start of the buffer, so that a
// connection exchanging short frames makes one page of its slot resident,
// not two. A slot starts on a page of its own, so a freed slot gives all its
// pages back (it then reads as zero, as if cleared byte by byte) and
// shares none with its neighbours. Nothing outside this file depends on the
// order of the fields.
//
// A slot's decoder is collecting the header (recv_len < 4), collecting the
// rest of a frame (4 <= recv_len < msg_len), or stuck after a length field
// outside [8, kSlotBytes]: it then refuses every later chunk until the
// connection closes. The connection itself is never closed from here.
//
// The table is a row of chunks of kSlotsPerChunk slots, each chunk its own
// block of zeroed pages, so growing it maps new chunks and never moves an
// open slot or its partial frame, and no single mapping grows with the
// number of connections. It only grows (doubling); freed slots are reused
// first in, first out.
//
// The bytes of partial frames held by all slots together are counted
// (held_bytes()), and a slot gives back the pages of a large frame once it
// has been handled, so that count is also about the memory the frames keep
// resident; the owner holds it to a budget.
//
// Owned by CRegister; used only on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "s2s_frame.h"

class CPeerLogBudget;

// Receives one complete frame of conn_id: its message id and its body, which
// stays in the slot, or in the chunk given to ReceiveData when the chunk
// held the whole frame, and is valid only during the call. The callback may
// close the connection (RemoveServer): decoding of the chunk then stops.
using FrameCallback = void (*)(void* owner, int32_t conn_id, uint32_t msg_id, const char* body,
                               int32_t length);

// Largest frame accepted, header included.
constexpr int32_t kSlotBytes = static_cast<int32_t>(s2s::kMaxReceivedFrameBytes);
constexpr int32_t kSlotsPerChunk = 64;  // slots mapped together (about 64 MiB reserved)
constexpr int32_t kInitialSlotCount = kSlotsPerChunk;
constexpr int32_t kSlotAddrBytes = 32;  // peer IP text, NUL included
// The page size of the systems the service runs on; with larger pages a
// freed slot only gives fewer of them back.
constexpr size_t kSlotAlignBytes = 4096;

struct alignas(kSlotAlignBytes) ServerSlot {
  char addr[kSlotAddrBytes];
  int32_t port;
  int32_t recv_len;         // bytes of the current frame held in buffer
  int32_t msg_len;          // length field of the current frame (compared unsigned)
  char buffer[kSlotBytes];  // the current frame from its first byte
};

// The address a slot keeps for its connection.
struct SlotPeer {
  const char* addr = "";  // the slot's copy, valid until the slot is freed
  int32_t port = 0;
};

// The connection holding the most bytes of a partial frame.
struct HeldFrame {
  int32_t conn_id = -1;  // -1: no slot holds a byte
  int32_t bytes = 0;
  const char* addr = "";  // the slot's copy, valid until the slot is freed
  int32_t port = 0;
};

class CServerConnection {
 public:
  // Every complete frame goes to `on_frame` with `owner`; a refused length
  // is logged within the connection's budget in `log_budget` (every time
  // when it is null). Both must outlive the table.
  CServerConnection(FrameCallback on_frame, void* owner, CPeerLogBudget* log_budget);
  ~CServerConnection();
  CServerConnection(const CServerConnection&) = delete;
  CServerConnection& operator=(const CServerConnection&) = delete;

  // Binds the front free slot to conn_id, doubling the table first when none
  // is free. `ip` is cut to 31 characters. A conn_id that already has a slot
  // keeps it, and the index just taken goes back to the front of the free
  // list. Always true. A chunk that cannot be mapped is handled as a failed
  // operator new: one ERROR line, then the installed new-handler is called
  // and the mapping retried while it returns; with none installed the
  // process aborts.
  bool AddServer(int32_t conn_id, const char* ip, int32_t port);
  // Zeroes conn_id's slot and puts its index at the back of the free list,
  // dropping any partial frame. False (logged) when conn_id had no slot.
  bool RemoveServer(int32_t conn_id);
  // Feeds bytes read on conn_id; every complete frame goes to the frame
  // callback with a body pointer valid only during that call. The handler
  // may close the connection: decoding then stops. A frame above 64 KiB
  // gives its slot's pages back after the handler returns. False (logged)
  // when the chunk was refused: unknown conn_id, or a length field out of
  // range now or earlier on this connection (the rest of the chunk is
  // dropped).
  bool ReceiveData(int32_t conn_id, const char* data, int32_t count);

  int32_t slot_count() const { return slot_count_; }
  // Slot index bound to conn_id, or -1.
  int32_t SlotOf(int32_t conn_id) const;

  // The peer address conn_id was accepted from; "" and 0 when it has no
  // slot.
  SlotPeer PeerOf(int32_t conn_id) const;

  // Bytes of partial frames held by all open slots together.
  int64_t held_bytes() const { return held_bytes_; }
  // Length fields refused since the table was made: each stops its
  // connection's decoding, so this is also how many connections got stuck.
  uint64_t refused_lengths() const { return refused_lengths_; }
  // Open connections whose decoding is stopped now.
  int32_t stuck_connections() const { return stuck_connections_; }
  // Scans every open slot; the lowest conn_id among equals.
  HeldFrame LargestPartialFrame() const;

 private:
  ServerSlot& Slot(int32_t index) {
    return chunks_[static_cast<size_t>(index / kSlotsPerChunk)][index % kSlotsPerChunk];
  }
  const ServerSlot& Slot(int32_t index) const {
    return chunks_[static_cast<size_t>(index / kSlotsPerChunk)][index % kSlotsPerChunk];
  }
  void Grow();
  // A table without a budget logs every line.
  bool MayLogPeerError(int32_t conn_id);
  // Consumes data[0..count) into slot `index` of conn_id; false when
  // refused (logged).
  bool Reassemble(int32_t conn_id, int32_t index, const char* data, int32_t count);
  // Gives the whole frame at `frame` to the frame callback; false when the
  // callback closed conn_id (its slot is no longer `index`).
  bool HandFrame(int32_t conn_id, int32_t index, uint32_t msg_id, const char* frame,
                 int32_t frame_bytes);

  std::vector<ServerSlot*> chunks_;
  std::map<int32_t, int32_t> conn_slots_;
  std::list<int32_t> free_slots_;
  int32_t slot_count_;
  int64_t held_bytes_;
  uint64_t refused_lengths_ = 0;
  int32_t stuck_connections_ = 0;
  // Slots freed since the table was made: a frame callback that leaves it
  // unchanged cannot have closed the connection it was called for.
  uint64_t removals_ = 0;
  FrameCallback on_frame_;
  void* owner_;
  CPeerLogBudget* log_budget_;
};
