// RequestTable: every request regbench sends and every lookup answer it
// expects, encoded once before the run into one block of memory.
//
// Key k stands for one server name (NameScheme: PREFIX<k>, or a cluster's
// zone-ZZ-game-GGGGG). Its report says the server is OPEN at an address and
// a port derived from k, so the answer to a lookup of it is known in advance
// to the byte. With Protocol::kResp the same names and answers travel as
// Redis commands: GET name, and SET name answer, so that a GET returns what
// the service would answer. Built by the main thread, then only read, by any
// number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench_options.h"

namespace regbench {

class RequestTable {
 public:
  // `prefix` is used by NameScheme::kPlain only.
  RequestTable(NameScheme names, const std::string& prefix, int keys, Protocol protocol);

  int keys() const { return static_cast<int>(entries_.size()); }
  Protocol protocol() const { return protocol_; }
  std::string_view Name(int key) const { return View(entries_[key].name); }
  // A whole lookup: a GetStateRequest frame (id 8194) asking for Name(key),
  // or GET Name(key).
  std::string_view GetRequest(int key) const { return View(entries_[key].get_request); }
  // A whole report: a SetStateRequest frame (id 8192) reporting Name(key)
  // as OPEN, or SET Name(key) ExpectedAnswer(key).
  std::string_view SetRequest(int key) const { return View(entries_[key].set_request); }
  // The JSON text the service answers to GetRequest(key) once SetRequest(key)
  // has been handled, its final line feed included.
  std::string_view ExpectedAnswer(int key) const { return View(entries_[key].answer); }

 private:
  struct Span {
    uint32_t offset;
    uint32_t bytes;
  };
  struct Entry {
    Span name;
    Span get_request;
    Span set_request;
    Span answer;
  };

  std::string_view View(Span span) const {
    return std::string_view(blob_).substr(span.offset, span.bytes);
  }

  Protocol protocol_;
  std::string blob_;
  std::vector<Entry> entries_;
};

}  // namespace regbench
