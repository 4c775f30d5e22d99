/*
 * Turns a state report into compact JSON, and a lookup's JSON answer back into a struct. The
 * reader fills a local answer first, so the caller's struct changes only once the text is
 * accepted.
 */
#include "state_json.h"

#include <json/json.h>

#include <utility>

#include "json/json_text.h"

namespace regclient {

namespace {

std::string TextOf(const Json::Value& value) {
  return value.isString() ? value.asString() : std::string();
}

// Only integers that fit are taken; asInt would throw on the rest.
bool IntOf(const Json::Value& value, int32_t* out) {
  if (!value.isInt()) return false;
  *out = value.asInt();
  return true;
}

}  // namespace

std::string WriteStateReport(const StateReport& report) {
  Json::Value root(Json::objectValue);
  root["server"] = report.server;
  root["addr"] = report.addr;
  root["port"] = report.port;
  root["state"] = report.state;
  root["time"] = report.time;
  return json_text::WriteCompact(root);
}

bool ReadLookupAnswer(const std::string& text, LookupAnswer* answer) {
  Json::Value root;
  if (!json_text::Parse(text, &root) || !root.isObject()) return false;
  // Looked up through a const reference because operator[] on a non-const Json::Value would insert
  // a null member for a missing key.
  const Json::Value& object = root;
  int32_t result = -1;
  if (!IntOf(object["result"], &result) || (result != 0 && result != 1)) return false;
  LookupAnswer read;
  read.result = result;
  read.des = TextOf(object["des"]);
  read.server = TextOf(object["server"]);
  read.addr = TextOf(object["addr"]);
  read.state = TextOf(object["state"]);
  // The outcome is ignored: a port that is missing or a string such as "7501" leaves the default
  // 0.
  IntOf(object["port"], &read.port);
  *answer = std::move(read);
  return true;
}

}  // namespace regclient
