// CServerConnection: one receive slot per open connection, in which the
// byte stream is reassembled into frames that go to CRegister::ProcessMsg.
//
//   frame:  +--------+--------+----------------------+
//           | length | msg id | body (length - 8)    |
//           | 4 B LE | 4 B LE |                      |
//           +--------+--------+----------------------+
//
// Owned by CRegister; used only on the loop thread. The slot table only
// grows (doubling); freed slots are reused first in, first out.
#pragma once

#include <cstdint>
#include <list>
#include <map>

class CRegister;

constexpr int32_t kSlotBytes = 1048576;  // largest frame accepted, header included

struct ServerSlot {
  char addr[32];
  int32_t port;
  char buffer[kSlotBytes];  // the current frame from its first byte
  int32_t recv_len;         // bytes of the current frame held in buffer
  int32_t msg_len;          // length field of the current frame (compared unsigned)
};

class CServerConnection {
 public:
  explicit CServerConnection(CRegister* owner);
  ~CServerConnection();
  CServerConnection(const CServerConnection&) = delete;
  CServerConnection& operator=(const CServerConnection&) = delete;

  // Binds a free slot to conn_id (growing the table when none is free).
  bool AddServer(int32_t conn_id, const char* ip, int32_t port);
  // Frees conn_id's slot; false when it had none.
  bool RemoveServer(int32_t conn_id);
  // Feeds bytes read on conn_id; every complete frame goes to the owner's
  // ProcessMsg with a body pointer valid only during that call. False when
  // the chunk was refused or left undecoded.
  bool ReceiveData(int32_t conn_id, const char* data, int32_t count);

  int32_t slot_count() const { return slot_count_; }
  // Slot index bound to conn_id, or -1.
  int32_t SlotOf(int32_t conn_id) const;

 private:
  ServerSlot* slots;
  std::map<int32_t, int32_t> conn_slots;
  std::list<int32_t> free_slots;
  int32_t slot_count_;
  CRegister* owner;
};
