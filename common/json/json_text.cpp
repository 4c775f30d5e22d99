/*
 * Converts between JSON text and the JSON library's values, and reduces single members to plain
 * strings or 32-bit integers. Parse and WriteCompact each take their settings from a builder that
 * is made once and then only read. The member conversions switch on the stored type before calling
 * an accessor, so an unsuitable type gives an empty string or 0 instead of an exception.
 */
#include "json/json_text.h"

#include <json/json.h>

#include <exception>
#include <memory>

namespace json_text {

namespace {

// The reading the service has always had: comments allowed, any value as
// the document, no trailing commas, no byte-order mark, nothing extra.
const Json::CharReaderBuilder& Reading() {
  // Built on the first call; the language makes that initialisation thread-safe, and later calls
  // share the const object.
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder made;
    made["collectComments"] = false;
    made["allowComments"] = true;
    made["allowTrailingCommas"] = false;
    made["strictRoot"] = false;
    made["allowDroppedNullPlaceholders"] = false;
    made["allowNumericKeys"] = false;
    made["allowSingleQuotes"] = false;
    made["stackLimit"] = kMaxNesting;
    // Text after the first complete value is ignored, so {"a":1} x still parses.
    made["failIfExtra"] = false;
    made["rejectDupKeys"] = false;
    made["allowSpecialFloats"] = false;
    made["skipBom"] = false;
    return made;
  }();
  return builder;
}

const Json::StreamWriterBuilder& Writing() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder made;
    made["indentation"] = "";
    made["commentStyle"] = "None";
    made["emitUTF8"] = false;
    return made;
  }();
  return builder;
}

template <typename Integer>
Integer IntegerOf(const Json::Value& member) {
  using Limits = std::numeric_limits<Integer>;
  switch (member.type()) {
    case Json::intValue:
      return FitOrZero<Integer>(member.asLargestInt());
    case Json::uintValue:
      return FitOrZero<Integer>(member.asLargestUInt());
    case Json::realValue: {
      const double d = member.asDouble();
      // The range is tested before truncation, since casting an out-of-range double is undefined.
      // For int32_t, -2.9 gives -2, but 2147483647.5 gives 0 although its truncated value would
      // fit.
      return d >= static_cast<double>(Limits::min()) && d <= static_cast<double>(Limits::max())
                 ? static_cast<Integer>(d)
                 : 0;
    }
    case Json::booleanValue:
      return member.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

bool Parse(std::string_view text, Json::Value* root) {
  // Past its nesting limit the library throws instead of failing.
  try {
    // Each call makes its own reader, so concurrent parses share only the settings.
    const std::unique_ptr<Json::CharReader> reader(Reading().newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

std::string WriteCompact(const Json::Value& value) {
  return Json::writeString(Writing(), value) + "\n";
}

std::string TextOf(const Json::Value& member) {
  switch (member.type()) {
    case Json::stringValue:
      return member.asString();
    case Json::booleanValue:
      return BooleanText(member.asBool());
    default:
      return std::string();
  }
}

int32_t Int32Of(const Json::Value& member) { return IntegerOf<int32_t>(member); }

uint32_t Uint32Of(const Json::Value& member) { return IntegerOf<uint32_t>(member); }

}  // namespace json_text
