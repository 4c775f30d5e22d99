// How the limit server reads a state report: the members the service reads,
// with the service's outcome, and the flat reports a benchmark sends read
// without the JSON library.
//
// A report made only of plain members ("key": a string of printable ASCII
// without escapes, or an integer) is scanned in place; any other text goes
// to the project's JSON reader (json_text.h) and its conversions, as in the
// service. Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace limit_server {

// What a lookup's answer is made of. `addr` and `state` are cut to the
// lengths the service keeps (63 and 31 bytes).
struct ReportFields {
  std::string name;
  std::string addr;
  std::string state;
  int32_t port = 0;
};

// False, with `fields` unspecified, when the text is not a JSON object: the
// report is then answered and not stored, as by the service.
bool ReadReport(std::string_view text, ReportFields& fields);

}  // namespace limit_server
