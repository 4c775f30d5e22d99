#include "state_report.h"

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "flat_report.h"

namespace {

// Skips a string whose opening quote is at `p`; returns the position after
// its closing quote, or `end` when it is unterminated.
const char* SkipString(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      if (++p == end) break;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return end;
}

// Skips a comment starting at `p` ('/' followed by '/' or '*'), as the
// reader allows them; anything else after '/' is the parser's error.
const char* SkipComment(const char* p, const char* end) {
  if (p + 1 >= end) return end;
  if (p[1] == '/') {
    const void* newline = std::memchr(p, '\n', end - p);
    return newline == nullptr ? end : static_cast<const char*>(newline) + 1;
  }
  if (p[1] == '*') {
    for (const char* q = p + 2; q + 1 < end; ++q)
      if (q[0] == '*' && q[1] == '/') return q + 2;
    return end;
  }
  return p + 1;
}

// The JSON reader throws past its own stack limit, so the depth is measured
// first, skipping strings and comments the way the reader does.
bool NestingWithin(const std::string& text, int max_depth) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    switch (*p) {
      case '"':
        p = SkipString(p, end);
        continue;
      case '/':
        p = SkipComment(p, end);
        continue;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
    ++p;
  }
  return true;
}

bool ParseDocument(const std::string& text, Json::Value* root) {
  if (!NestingWithin(text, kMaxReportNesting)) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  return reader.parse(text.data(), text.data() + text.size(), *root, false);
}

// Each converter looks at the type first: the library's own accessors throw
// on the cases they do not cover, and those count as a missing member here.
std::string ReadText(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    default:
      return std::string();
  }
}

template <typename Integer>
Integer ReadInteger(const Json::Value& value) {
  using Limits = std::numeric_limits<Integer>;
  switch (value.type()) {
    case Json::intValue: {
      const Json::LargestInt n = value.asLargestInt();
      return n >= static_cast<Json::LargestInt>(Limits::min()) &&
                     n <= static_cast<Json::LargestInt>(Limits::max())
                 ? static_cast<Integer>(n)
                 : 0;
    }
    case Json::uintValue: {
      const Json::LargestUInt n = value.asLargestUInt();
      return n <= static_cast<Json::LargestUInt>(Limits::max()) ? static_cast<Integer>(n) : 0;
    }
    case Json::realValue: {
      const double d = value.asDouble();
      return d >= static_cast<double>(Limits::min()) && d <= static_cast<double>(Limits::max())
                 ? static_cast<Integer>(d)
                 : 0;
    }
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

void CopyCut(const std::string& from, char* to, size_t capacity) {
  const size_t length = from.size() < capacity - 1 ? from.size() : capacity - 1;
  std::memcpy(to, from.data(), length);
  to[length] = '\0';
}

std::string Write(const Json::Value& answer) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  return writer.write(answer);
}

std::string WriteRefusal(const char* reason) {
  Json::Value answer(Json::objectValue);
  answer["result"] = 0;
  answer["des"] = reason;
  return Write(answer);
}

}  // namespace

bool ReadStateReport(const std::string& text, std::string* name, ServerInfo* info) {
  // The library's reader costs several allocations per member; the common
  // flat report is read without it, with the same outcome.
  if (ReadFlatReport(text, name, info) == FlatReport::kRead) return true;
  return ReadStateReportWithJsonLibrary(text, name, info);
}

bool ReadStateReportWithJsonLibrary(const std::string& text, std::string* name,
                                    ServerInfo* info) {
  Json::Value root;
  if (!ParseDocument(text, &root) || !root.isObject()) return false;

  // Read through a const reference: a missing member then reads as null
  // instead of being inserted.
  const Json::Value& report = root;
  *name = ReadText(report["server"]);
  CopyCut(ReadText(report["addr"]), info->addr, sizeof(info->addr));
  CopyCut(ReadText(report["state"]), info->state, sizeof(info->state));
  info->port = ReadInteger<int32_t>(report["port"]);
  info->time = ReadInteger<uint32_t>(report["time"]);
  return true;
}

std::string WriteAnswerNotFound() { return WriteRefusal("server not found"); }

std::string WriteAnswerNotReady() { return WriteRefusal("server not ready"); }

std::string WriteAnswerFound(const std::string& name, const ServerInfo& info) {
  Json::Value answer(Json::objectValue);
  answer["result"] = 1;
  answer["server"] = name;
  answer["addr"] = std::string(info.addr);
  answer["port"] = info.port;
  answer["state"] = std::string(info.state);
  return Write(answer);
}
