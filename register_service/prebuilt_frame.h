// CPrebuiltFrame: the bytes of one whole frame, kept beside a record for as
// long as the record stays as it was built from (RegisteredServer).
//
// A registry of a million records holds a million of these, so the frame
// lives in one allocation of exactly its size, its length at the front, and
// the handle in the record is one pointer. Empty until assigned; copying
// copies the bytes. Loop thread only, like the registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

class CPrebuiltFrame {
 public:
  CPrebuiltFrame() = default;
  CPrebuiltFrame(const CPrebuiltFrame& other) { Assign(other.view()); }
  CPrebuiltFrame& operator=(const CPrebuiltFrame& other);
  CPrebuiltFrame(CPrebuiltFrame&&) noexcept = default;
  CPrebuiltFrame& operator=(CPrebuiltFrame&&) noexcept = default;

  bool empty() const { return block_ == nullptr; }
  // The frame; empty when none is kept.
  std::string_view view() const;
  // Keeps a copy of `frame` (nothing when it is empty).
  void Assign(std::string_view frame);
  // Gives the frame's storage back.
  void clear() { block_.reset(); }

 private:
  std::unique_ptr<char[]> block_;  // a uint32_t length, then the bytes
};
