#include "network/http_header_scan.h"

void CHttpHeaderScan::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (complete_) return;
    if (c == '\r') continue;
    if (c == '\n') {
      if (line_length_ == 0 && line_index_ > 0) {
        complete_ = true;
      } else if (line_length_ > 0) {
        ++line_index_;
      }
      line_length_ = 0;
      continue;
    }
    // The first byte of a header line: a space or tab there continues the
    // line before it.
    if (line_length_ == 0 && line_index_ > 0 && (c == ' ' || c == '\t')) folded_ = true;
    started_ = true;
    ++line_length_;
    if (line_index_ == 0 && kept_length_ < kKeptLineBytes) kept_[kept_length_++] = c;
  }
}
