#include "plain_report.h"

#include <json/json.h>

#include <cstring>

#include "json/json_text.h"

namespace limit_server {
namespace {

// What the service keeps of a record's texts (its fixed fields less the NUL).
constexpr size_t kAddrBytes = 63;
constexpr size_t kStateBytes = 31;
// More digits than this might not fit in 64 bits: left to the library.
constexpr size_t kMaxPlainDigits = 18;

enum class Scan { kRead, kNotPlain };

// A comparison with a word of known length, which the compiler turns into
// one or two loads instead of a call.
template <size_t N>
bool KeyIs(std::string_view key, const char (&word)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool StartsFractionOrExponent(char c) { return c == '.' || c == 'e' || c == 'E'; }

// A cursor over the text of one report.
class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : text_(text) {}

  Scan Read(ReportFields& fields) {
    SkipSpace();
    if (!Take('{')) return Scan::kNotPlain;
    SkipSpace();
    if (!Take('}')) {
      do {
        SkipSpace();
        if (!Member(fields)) return Scan::kNotPlain;
        SkipSpace();
      } while (Take(','));
      if (!Take('}')) return Scan::kNotPlain;
    }
    SkipSpace();
    return at_ == text_.size() ? Scan::kRead : Scan::kNotPlain;
  }

 private:
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }

  // A string of printable ASCII without escapes, after its opening quote.
  bool PlainString(std::string_view& out) {
    const size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++at_;
    }
    return false;
  }

  // A JSON integer without fraction or exponent.
  bool PlainInteger(int64_t& out) {
    const bool negative = Take('-');
    const size_t start = at_;
    int64_t value = 0;
    while (at_ < text_.size() && IsDigit(text_[at_])) {
      value = value * 10 + (text_[at_] - '0');
      ++at_;
    }
    const size_t digits = at_ - start;
    if (digits == 0 || digits > kMaxPlainDigits || (digits > 1 && text_[start] == '0'))
      return false;
    if (at_ < text_.size() && StartsFractionOrExponent(text_[at_])) return false;
    out = negative ? -value : value;
    return true;
  }

  // One "key": value, stored as the service's conversions would store it:
  // a number where a text belongs is empty, a string where the port
  // belongs is 0.
  bool Member(ReportFields& fields) {
    std::string_view key;
    if (!Take('"') || !PlainString(key)) return false;
    SkipSpace();
    if (!Take(':')) return false;
    SkipSpace();
    std::string_view text;
    int64_t number = 0;
    const bool is_string = Take('"');
    if (is_string ? !PlainString(text) : !PlainInteger(number)) return false;
    if (KeyIs(key, "server")) {
      fields.name.assign(text.data(), text.size());
    } else if (KeyIs(key, "addr")) {
      fields.addr.assign(text.data(), text.size() < kAddrBytes ? text.size() : kAddrBytes);
    } else if (KeyIs(key, "state")) {
      fields.state.assign(text.data(), text.size() < kStateBytes ? text.size() : kStateBytes);
    } else if (KeyIs(key, "port")) {
      fields.port = is_string ? 0 : json_text::FitOrZero<int32_t>(number);
    }
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A text as the service's fixed field gives it back: at most `bytes` of
// it, and nothing from a NUL on.
std::string FixedField(const std::string& text, size_t bytes) {
  const std::string cut = text.substr(0, bytes);
  return cut.substr(0, cut.find('\0'));
}

bool ReadWithJsonLibrary(std::string_view text, ReportFields& fields) {
  Json::Value root;
  if (!json_text::Parse(text, &root) || !root.isObject()) return false;
  const Json::Value& report = root;  // a missing member reads as null
  fields.name = json_text::TextOf(report["server"]);
  fields.addr = FixedField(json_text::TextOf(report["addr"]), kAddrBytes);
  fields.state = FixedField(json_text::TextOf(report["state"]), kStateBytes);
  fields.port = json_text::Int32Of(report["port"]);
  return true;
}

}  // namespace

bool ReadReport(std::string_view text, ReportFields& fields) {
  fields.name.clear();
  fields.addr.clear();
  fields.state.clear();
  fields.port = 0;
  if (PlainScanner(text).Read(fields) == Scan::kRead) return true;
  return ReadWithJsonLibrary(text, fields);
}

}  // namespace limit_server
