#include "server_connection.h"

#include <cstring>

#include "log/log.h"
#include "page_reservation.h"
#include "peer_log_budget.h"
#include "platform/platform.h"
#include "text/copy_cut.h"

namespace {

constexpr size_t kChunkBytes = sizeof(ServerSlot) * static_cast<size_t>(kSlotsPerChunk);
// A frame larger than this gives its pages back once handled, all but the
// slot's first kKeptSlotBytes: the count of held bytes then stays close to
// the memory the slots keep resident, and a connection that sent one large
// frame does not keep a mebibyte for ever. Smaller frames keep theirs, so a
// steady stream of ordinary frames costs no system call.
constexpr int32_t kReleasedFrameBytes = 65536;
constexpr size_t kKeptSlotBytes = 4 * kSlotAlignBytes;

// Each chunk comes from zeroed pages that take no memory until written, so
// every field starts at 0 without being touched: a slot becomes resident
// only where a connection writes into it.
ServerSlot* ReserveChunk(int32_t slot_count) {
  void* block = platform::ReserveZeroedPages(kChunkBytes);
  if (block != nullptr) return static_cast<ServerSlot*>(block);
  LOG_ERROR("CServerConnection::Grow", "slot chunk could not be mapped, bytes:%zu slots:%d",
            kChunkBytes, slot_count);
  return static_cast<ServerSlot*>(RetryReservationAsNewWould(kChunkBytes));
}

// Gives back the pages of a handled frame of more than kKeptSlotBytes past
// the slot's first pages; they read as zero, like the unused rest.
void ReleaseFrameTail(ServerSlot* slot, int32_t frame_bytes) {
  char* const kept_end = reinterpret_cast<char*>(slot) + kKeptSlotBytes;
  char* const frame_end = slot->buffer + frame_bytes;
  platform::ZeroAndReleasePages(kept_end, static_cast<size_t>(frame_end - kept_end));
}

// A length field must cover at least the header (the body length handed on
// is length - 8) and the whole frame must fit one slot.
bool LengthInRange(int32_t length_field) {
  const auto length = static_cast<uint32_t>(length_field);
  return length >= s2s::kFrameHeaderBytes && length <= static_cast<uint32_t>(kSlotBytes);
}

bool HeaderComplete(const ServerSlot& slot) {
  return slot.recv_len >= static_cast<int32_t>(s2s::kLengthFieldBytes);
}

// The length of the frame that starts at `data` when all of it is among the
// `count` bytes there and its length field is in range; else 0.
int32_t WholeFrameAt(const char* data, int32_t count) {
  if (count < static_cast<int32_t>(s2s::kLengthFieldBytes)) return 0;
  const auto length = static_cast<int32_t>(s2s::ReadLittleEndian32(data));
  return LengthInRange(length) && length <= count ? length : 0;
}

}  // namespace

CServerConnection::CServerConnection(FrameCallback on_frame, void* owner,
                                     CPeerLogBudget* log_budget)
    : chunks_{ReserveChunk(0)},
      slot_count_(kInitialSlotCount),
      held_bytes_(0),
      on_frame_(on_frame),
      owner_(owner),
      log_budget_(log_budget) {
  for (int32_t i = 0; i < kInitialSlotCount; ++i) free_slots_.push_back(i);
}

CServerConnection::~CServerConnection() {
  for (ServerSlot* chunk : chunks_) platform::ReleaseZeroedPages(chunk, kChunkBytes);
}

bool CServerConnection::MayLogPeerError(int32_t conn_id) {
  return log_budget_ == nullptr || log_budget_->Allow(conn_id);
}

int32_t CServerConnection::SlotOf(int32_t conn_id) const {
  const auto found = conn_slots_.find(conn_id);
  return found == conn_slots_.end() ? -1 : found->second;
}

SlotPeer CServerConnection::PeerOf(int32_t conn_id) const {
  SlotPeer peer;
  const int32_t index = SlotOf(conn_id);
  if (index < 0) return peer;
  peer.addr = Slot(index).addr;
  peer.port = Slot(index).port;
  return peer;
}

HeldFrame CServerConnection::LargestPartialFrame() const {
  HeldFrame largest;
  for (const auto& [conn_id, index] : conn_slots_) {
    const ServerSlot& slot = Slot(index);
    if (slot.recv_len <= largest.bytes) continue;
    largest.conn_id = conn_id;
    largest.bytes = slot.recv_len;
    largest.addr = slot.addr;
    largest.port = slot.port;
  }
  return largest;
}

void CServerConnection::Grow() {
  const int32_t new_count = slot_count_ * 2;
  chunks_.reserve(static_cast<size_t>(new_count / kSlotsPerChunk));
  while (static_cast<int32_t>(chunks_.size()) * kSlotsPerChunk < new_count)
    chunks_.push_back(ReserveChunk(slot_count_));
  for (int32_t i = slot_count_; i < new_count; ++i) free_slots_.push_back(i);
  slot_count_ = new_count;
}

bool CServerConnection::AddServer(int32_t conn_id, const char* ip, int32_t port) {
  if (free_slots_.empty()) Grow();
  const int32_t index = free_slots_.front();
  free_slots_.pop_front();

  if (!conn_slots_.emplace(conn_id, index).second) {
    // The engine reports a conn_id again only after its close, so this is a
    // caller fault; the index goes back where it came from so the FIFO order
    // of the other slots is unchanged.
    free_slots_.push_front(index);
    LOG_WARN("CServerConnection::AddServer", "conn_id already has a slot, conn_id:%d index:%d",
             conn_id, conn_slots_[conn_id]);
    return true;
  }

  ServerSlot& slot = Slot(index);
  CopyCut(slot.addr, sizeof(slot.addr), ip != nullptr ? ip : "");
  slot.port = port;
  slot.recv_len = 0;
  return true;
}

bool CServerConnection::RemoveServer(int32_t conn_id) {
  const auto found = conn_slots_.find(conn_id);
  if (found == conn_slots_.end()) {
    LOG_ERROR("CServerConnection::RemoveServer", "error conn_id:%d", conn_id);
    return false;
  }
  const int32_t index = found->second;
  if (index < 0 || index >= slot_count_) {
    LOG_ERROR("CServerConnection::RemoveServer", "error index:%d,conn_id:%d", index, conn_id);
    return false;
  }
  free_slots_.push_back(index);
  ++removals_;
  held_bytes_ -= Slot(index).recv_len;
  if (HeaderComplete(Slot(index)) && !LengthInRange(Slot(index).msg_len)) --stuck_connections_;
  // Zeroed by giving its pages back: a memset would make the whole 1 MiB
  // resident for a slot that may never be used again.
  platform::ZeroAndReleasePages(&Slot(index), sizeof(ServerSlot));
  conn_slots_.erase(found);
  return true;
}

bool CServerConnection::ReceiveData(int32_t conn_id, const char* data, int32_t count) {
  const auto found = conn_slots_.find(conn_id);
  if (found == conn_slots_.end()) {
    LOG_ERROR("CServerConnection::ReceiveData", "can not find conn_id:%d", conn_id);
    return false;
  }
  const int32_t index = found->second;
  if (index < 0 || index >= slot_count_) {
    LOG_ERROR("CServerConnection::ReceiveData", "index error, index:%d", index);
    return false;
  }
  if (count == 0) return true;
  if (count < 0 || data == nullptr) {
    LOG_ERROR("CServerConnection::ReceiveData", "bad chunk, conn_id:%d count:%d", conn_id, count);
    return false;
  }
  return Reassemble(conn_id, index, data, count);
}

// A frame that arrives whole while the slot holds nothing goes to the
// handler straight from the chunk; only a frame that the chunk does not
// complete is copied into the slot, where the rest joins it. Either way the
// handler sees the slot empty and the counts as they are between frames.
bool CServerConnection::Reassemble(int32_t conn_id, int32_t index, const char* data,
                                   int32_t count) {
  ServerSlot& slot = Slot(index);
  int32_t used = 0;
  while (used < count) {
    if (slot.recv_len == 0) {
      const int32_t whole = WholeFrameAt(data + used, count - used);
      if (whole > 0) {
        const s2s::FrameHeader header = s2s::DecodeFrameHeader(data + used);
        used += whole;
        if (!HandFrame(conn_id, index, header.msg_id, data + used - whole, whole)) return true;
        continue;
      }
    }
    // A refused length stays in msg_len, so the stream stays refused until
    // RemoveServer clears the slot.
    if (HeaderComplete(slot) && !LengthInRange(slot.msg_len)) {
      if (MayLogPeerError(conn_id))
        LOG_ERROR("CServerConnection::ReceiveData", "msg out of range:%d", kSlotBytes);
      return false;
    }
    if (!HeaderComplete(slot)) {
      slot.buffer[slot.recv_len++] = data[used++];
      ++held_bytes_;
      if (HeaderComplete(slot)) {
        slot.msg_len = static_cast<int32_t>(s2s::ReadLittleEndian32(slot.buffer));
        if (!LengthInRange(slot.msg_len)) {
          ++refused_lengths_;
          ++stuck_connections_;
          if (MayLogPeerError(conn_id))
            LOG_ERROR("CServerConnection::ReceiveData", "msg out of range:%d", kSlotBytes);
          return false;
        }
      }
      continue;
    }

    const int32_t needed = slot.msg_len - slot.recv_len;
    const int32_t left = count - used;
    if (left < needed) {
      std::memcpy(slot.buffer + slot.recv_len, data + used, left);
      slot.recv_len += left;
      held_bytes_ += left;
      return true;
    }
    std::memcpy(slot.buffer + slot.recv_len, data + used, needed);
    used += needed;
    held_bytes_ -= slot.recv_len;
    slot.recv_len = 0;
    const int32_t frame_bytes = slot.msg_len;
    const s2s::FrameHeader header = s2s::DecodeFrameHeader(slot.buffer);
    if (!HandFrame(conn_id, index, header.msg_id, slot.buffer, frame_bytes)) return true;
    if (frame_bytes > kReleasedFrameBytes) ReleaseFrameTail(&slot, frame_bytes);
  }
  return true;
}

bool CServerConnection::HandFrame(int32_t conn_id, int32_t index, uint32_t msg_id,
                                  const char* frame, int32_t frame_bytes) {
  const uint64_t removals = removals_;
  on_frame_(owner_, conn_id, msg_id, frame + s2s::kFrameHeaderBytes,
            frame_bytes - static_cast<int32_t>(s2s::kFrameHeaderBytes));
  // The handler may have closed the connection and freed (or rebound) the
  // slot; the rest of the chunk then belongs to nobody. Only a removal can
  // have moved it.
  return removals_ == removals || SlotOf(conn_id) == index;
}
