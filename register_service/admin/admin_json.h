// The admin interface's JSON documents, built with the JSON library and
// written by json_text.h (compact, members in ascending key order, a
// trailing "\n").
//
// A registry record is one object:
//   {"addr":..,"port":N,"ready":true|false,"reported_at_ms":N,
//    "reporter":"ip:port","server":..,"state":..,"time":N}
// "ready" is the state being exactly "OPEN". Names and texts are bytes as
// peers sent them: one that is valid UTF-8 is a JSON string, one that is
// not is the object {"base64":"..."} of its bytes, so no byte is lost or
// replaced on the way out.
//
// Free functions without state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "server_info.h"

namespace Json {
class Value;
}

// A text as a JSON value: a string when it is valid UTF-8, else
// {"base64":"..."}.
Json::Value TextValue(std::string_view text);

// "ip:port", the address in brackets when it holds a colon (IPv6).
std::string ReporterText(const RegisteredServer& record);

// The record under `name`, as above.
Json::Value RecordValue(std::string_view name, const RegisteredServer& record);

// {"error":"MESSAGE"}\n
std::string ErrorDocument(const char* message);
// {"allow":"METHODS","error":"method not allowed"}\n
std::string MethodNotAllowedDocument(const char* allowed_methods);

// The listing {"count":N,"servers":[R,R,...]}\n is sent in pieces: the
// head up to the array's opening bracket, the records in batches, then the
// tail. Each piece comes from the library's own writing of the document.
struct ListingFrame {
  std::string head;  // {"count":N,"servers":[
  std::string tail;  // ]}\n
};
ListingFrame ListingFrameFor(uint64_t count);
// The records of `batch` (a JSON array) as they stand between the listing's
// brackets, without the brackets; a "," first when `after_others`.
std::string ListingBatch(const Json::Value& batch, bool after_others);
