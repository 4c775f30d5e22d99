// RequestTable: every request frame regbench sends and every lookup answer it
// expects, encoded once before the run into one block of memory.
//
// Key k stands for the server name PREFIX<k>. Its report says the server is
// OPEN at 127.0.0.1 on a port derived from k, so the answer to a lookup of it
// is known in advance to the byte. Built by the main thread, then only read,
// by any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace regbench {

class RequestTable {
 public:
  RequestTable(const std::string& prefix, int keys);

  int keys() const { return static_cast<int>(entries_.size()); }
  std::string_view Name(int key) const { return View(entries_[key].name); }
  // A whole GetStateRequest frame (id 8194) asking for Name(key).
  std::string_view GetRequest(int key) const { return View(entries_[key].get_frame); }
  // A whole SetStateRequest frame (id 8192) reporting Name(key) as OPEN.
  std::string_view SetRequest(int key) const { return View(entries_[key].set_frame); }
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
    Span get_frame;
    Span set_frame;
    Span answer;
  };

  std::string_view View(Span span) const {
    return std::string_view(blob_).substr(span.offset, span.bytes);
  }

  std::string blob_;
  std::vector<Entry> entries_;
};

}  // namespace regbench
