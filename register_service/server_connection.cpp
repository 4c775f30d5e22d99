#include "server_connection.h"

#include <cstring>
#include <new>

#include "frame_header.h"
#include "log/log.h"
#include "platform/platform.h"
#include "register.h"

namespace {

// The table comes from zeroed pages that take no memory until written, so
// every field starts at 0 without being touched: a slot becomes resident
// only where a connection writes into it.
ServerSlot* AllocateSlots(int32_t count) {
  void* block = platform::ReserveZeroedPages(sizeof(ServerSlot) * static_cast<size_t>(count));
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<ServerSlot*>(block);
}

void ReleaseSlots(ServerSlot* slots, int32_t count) {
  platform::ReleaseZeroedPages(slots, sizeof(ServerSlot) * static_cast<size_t>(count));
}

// Only the fields and the bytes of the frame in progress carry meaning, so
// only they are copied; the rest of the buffer stays untouched.
void MoveSlot(const ServerSlot& from, ServerSlot* to) {
  std::memcpy(to->addr, from.addr, sizeof(to->addr));
  to->port = from.port;
  to->recv_len = from.recv_len;
  to->msg_len = from.msg_len;
  if (from.recv_len > 0) std::memcpy(to->buffer, from.buffer, from.recv_len);
}

// A length field must cover at least the header (the body length handed on
// is length - 8) and the whole frame must fit one slot.
bool LengthInRange(int32_t length_field) {
  const auto length = static_cast<uint32_t>(length_field);
  return length >= static_cast<uint32_t>(kFrameHeaderBytes) &&
         length <= static_cast<uint32_t>(kSlotBytes);
}

bool HeaderComplete(const ServerSlot& slot) { return slot.recv_len >= kLengthFieldBytes; }

void CopyCut(char* to, size_t capacity, const char* from) {
  const size_t length = from == nullptr ? 0 : strnlen(from, capacity - 1);
  if (length > 0) std::memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

CServerConnection::CServerConnection(CRegister* owner)
    : slots(AllocateSlots(kInitialSlotCount)), slot_count_(kInitialSlotCount), owner(owner) {
  for (int32_t i = 0; i < kInitialSlotCount; ++i) free_slots.push_back(i);
}

CServerConnection::~CServerConnection() { ReleaseSlots(slots, slot_count_); }

int32_t CServerConnection::SlotOf(int32_t conn_id) const {
  const auto found = conn_slots.find(conn_id);
  return found == conn_slots.end() ? -1 : found->second;
}

void CServerConnection::Grow() {
  const int32_t new_count = slot_count_ * 2;
  ServerSlot* grown = AllocateSlots(new_count);
  for (int32_t i = 0; i < slot_count_; ++i) MoveSlot(slots[i], &grown[i]);
  ReleaseSlots(slots, slot_count_);
  slots = grown;
  for (int32_t i = slot_count_; i < new_count; ++i) free_slots.push_back(i);
  slot_count_ = new_count;
}

bool CServerConnection::AddServer(int32_t conn_id, const char* ip, int32_t port) {
  if (free_slots.empty()) Grow();
  const int32_t index = free_slots.front();
  free_slots.pop_front();

  if (!conn_slots.emplace(conn_id, index).second) {
    // The engine reports a conn_id again only after its close, so this is a
    // caller fault; the index goes back where it came from so the FIFO order
    // of the other slots is unchanged.
    free_slots.push_front(index);
    LOG_WARN("CServerConnection::AddServer", "conn_id already has a slot, conn_id:%d index:%d",
             conn_id, conn_slots[conn_id]);
    return true;
  }

  ServerSlot& slot = slots[index];
  CopyCut(slot.addr, sizeof(slot.addr), ip);
  slot.port = port;
  slot.recv_len = 0;
  return true;
}

bool CServerConnection::RemoveServer(int32_t conn_id) {
  const auto found = conn_slots.find(conn_id);
  if (found == conn_slots.end()) {
    LOG_ERROR("CServerConnection::RemoveServer", "error conn_id:%d", conn_id);
    return false;
  }
  const int32_t index = found->second;
  if (index < 0 || index >= slot_count_) {
    LOG_ERROR("CServerConnection::RemoveServer", "error index:%d,conn_id:%d", index, conn_id);
    return false;
  }
  free_slots.push_back(index);
  // Zeroed by giving its pages back: a memset would make the whole 1 MiB
  // resident for a slot that may never be used again.
  platform::ZeroAndReleasePages(&slots[index], sizeof(ServerSlot));
  conn_slots.erase(found);
  return true;
}

bool CServerConnection::ReceiveData(int32_t conn_id, const char* data, int32_t count) {
  const auto found = conn_slots.find(conn_id);
  if (found == conn_slots.end()) {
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

bool CServerConnection::Reassemble(int32_t conn_id, int32_t index, const char* data,
                                   int32_t count) {
  int32_t used = 0;
  while (used < count) {
    ServerSlot& slot = slots[index];
    // A refused length stays in msg_len, so the stream stays refused until
    // RemoveServer clears the slot.
    if (HeaderComplete(slot) && !LengthInRange(slot.msg_len)) {
      LOG_ERROR("CServerConnection::ReceiveData", "msg out of range:%d", kSlotBytes);
      return false;
    }
    if (!HeaderComplete(slot)) {
      slot.buffer[slot.recv_len++] = data[used++];
      if (HeaderComplete(slot)) {
        slot.msg_len = static_cast<int32_t>(ReadLittleEndian32(slot.buffer));
        if (!LengthInRange(slot.msg_len)) {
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
      return true;
    }
    std::memcpy(slot.buffer + slot.recv_len, data + used, needed);
    used += needed;
    slot.recv_len = 0;
    owner->ProcessMsg(conn_id, ReadLittleEndian32(slot.buffer + kLengthFieldBytes),
                      slot.buffer + kFrameHeaderBytes, slot.msg_len - kFrameHeaderBytes);
    // The handler may have closed the connection and freed (or rebound) the
    // slot; the rest of the chunk then belongs to nobody.
    if (SlotOf(conn_id) != index) return true;
  }
  return true;
}
