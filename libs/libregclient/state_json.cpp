#include "state_json.h"

#include <json/json.h>


namespace regclient {

namespace {

// Measures nesting the way the reader sees it: brackets inside strings and
// comments do not count. The reader throws past its own stack limit.
bool NestingWithin(const std::string& text, int max_depth) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string::npos) return true;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) return true;
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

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
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  return writer.write(root);
}

bool ReadLookupAnswer(const std::string& text, LookupAnswer* answer) {
  if (!NestingWithin(text, kMaxAnswerNesting)) return false;
  Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  if (!reader.parse(text, root, false) || !root.isObject()) return false;

  const Json::Value& object = root;
  int32_t result = -1;
  if (!IntOf(object["result"], &result) || (result != 0 && result != 1)) return false;
  answer->result = result;
  answer->des = TextOf(object["des"]);
  answer->server = TextOf(object["server"]);
  answer->addr = TextOf(object["addr"]);
  answer->state = TextOf(object["state"]);
  answer->port = 0;
  IntOf(object["port"], &answer->port);
  return true;
}

}  // namespace regclient
