/*
 * Stores a frame as a host-order length and its bytes in one block, a 10-byte frame taking 14,
 * with a null block standing for the empty frame.
 */
#include "prebuilt_frame.h"

#include <cstring>

CPrebuiltFrame& CPrebuiltFrame::operator=(const CPrebuiltFrame& other) {
  if (this != &other) Assign(other.view());
  return *this;
}

std::string_view CPrebuiltFrame::view() const {
  if (block_ == nullptr) return std::string_view();
  uint32_t length = 0;
  std::memcpy(&length, block_.get(), sizeof(length));
  return std::string_view(block_.get() + sizeof(length), length);
}

void CPrebuiltFrame::Assign(std::string_view frame) {
  if (frame.empty()) {
    block_.reset();
    return;
  }
  // Frames are at most s2s::kMaxSentFrameBytes, far below 4 GiB.
  const auto length = static_cast<uint32_t>(frame.size());
  // This frees the old block before the bytes are copied, so `frame` must not point into it.
  block_.reset(new char[sizeof(length) + frame.size()]);
  std::memcpy(block_.get(), &length, sizeof(length));
  std::memcpy(block_.get() + sizeof(length), frame.data(), frame.size());
}
