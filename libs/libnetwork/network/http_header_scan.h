// CHttpHeaderScan: watches the raw bytes of one request's header block as
// they arrive, before evhttp parses them, for what evhttp's parser hides:
// where the block ends (so that a deadline can cover the whole block) and
// a header line folded onto the one before it (evhttp joins it silently,
// which lets a client make two parsers disagree about a header).
//
// Lines end at LF; a CR is not counted as part of a line. The block is the
// request line and the header lines up to the first empty line after the
// request line; empty lines before the request line are skipped. Bytes
// after the block are not looked at until Reset.
//
// A plain value, owned by the connection it watches; loop thread. Of the
// bytes it keeps only the start of the request line (kKeptLineBytes), so
// that the server can tell the request's method and target before evhttp
// reads its body.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

class CHttpHeaderScan {
 public:
  // Takes the next bytes the client sent.
  void Feed(std::string_view bytes);
  // A new header block begins with the next byte fed.
  void Reset() { *this = CHttpHeaderScan(); }

  // A byte of the block (not of the empty lines before it) has arrived.
  bool started() const { return started_; }
  // The empty line that ends the block has arrived.
  bool complete() const { return complete_; }
  // A line after the request line began with a space or a tab.
  bool folded() const { return folded_; }
  // The request line's first kKeptLineBytes bytes (all of it when
  // shorter), as far as it has arrived.
  std::string_view request_line_start() const { return {kept_.data(), kept_length_}; }

  static constexpr size_t kKeptLineBytes = 96;

 private:
  std::array<char, kKeptLineBytes> kept_{};
  size_t kept_length_ = 0;
  bool started_ = false;
  bool complete_ = false;
  bool folded_ = false;
  size_t line_index_ = 0;   // 0: the request line
  size_t line_length_ = 0;  // bytes of the current line, CRs left out
};
