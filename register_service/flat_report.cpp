#include "flat_report.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/json_text.h"
#include "text/copy_cut.h"

namespace {

// More digits could overflow the 64-bit value; the library reads those (as
// reals past its own range).
constexpr int kMostIntegerDigits = 18;

enum class Kind { kMissing, kText, kInteger, kTrue, kFalse, kNull };

struct Member {
  Kind kind = Kind::kMissing;
  const char* text = nullptr;  // kText: the bytes between the quotes
  size_t length = 0;
  int64_t integer = 0;  // kInteger
};

// The whitespace the JSON library skips between tokens.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

  void SkipSpaces() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string without escapes; the opening quote is next.
  bool String(const char** text, size_t* length) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    *text = start;
    *length = static_cast<size_t>(p_ - start);
    ++p_;
    return true;
  }
  bool Word(const char* word) {
    const size_t length = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }
  bool Integer(int64_t* value) {
    const bool negative = Take('-');
    const char* first = p_;
    int64_t magnitude = 0;
    while (p_ < end_ && IsDigit(*p_)) {
      if (p_ - first == kMostIntegerDigits) return false;
      magnitude = magnitude * 10 + (*p_ - '0');
      ++p_;
    }
    const ptrdiff_t digits = p_ - first;
    if (digits == 0 || (digits > 1 && *first == '0')) return false;
    // A fraction or an exponent makes it a real number.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    *value = negative ? -magnitude : magnitude;
    return true;
  }
  bool Value(Member* member) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        member->kind = Kind::kText;
        return String(&member->text, &member->length);
      case 't':
        member->kind = Kind::kTrue;
        return Word("true");
      case 'f':
        member->kind = Kind::kFalse;
        return Word("false");
      case 'n':
        member->kind = Kind::kNull;
        return Word("null");
      default:
        member->kind = Kind::kInteger;
        return (*p_ == '-' || IsDigit(*p_)) && Integer(&member->integer);
    }
  }

 private:
  const char* p_;
  const char* end_;
};

enum Field { kServer, kAddr, kState, kPort, kTime, kFieldCount, kOther = kFieldCount };

Field FieldOf(const char* key, size_t length) {
  static const char* const kKeys[kFieldCount] = {"server", "addr", "state", "port", "time"};
  for (int field = 0; field < kFieldCount; ++field)
    if (std::strlen(kKeys[field]) == length && std::memcmp(kKeys[field], key, length) == 0)
      return static_cast<Field>(field);
  return kOther;
}

// The object's members, the last of each name counting (as the library
// keeps it); false when the text is not of the flat shape.
bool ScanObject(const std::string& text, Member (&members)[kFieldCount]) {
  Scanner in(text.data(), text.data() + text.size());
  in.SkipSpaces();
  if (!in.Take('{')) return false;
  in.SkipSpaces();
  if (!in.Take('}')) {
    for (;;) {
      const char* key = nullptr;
      size_t key_length = 0;
      if (!in.String(&key, &key_length)) return false;
      in.SkipSpaces();
      if (!in.Take(':')) return false;
      in.SkipSpaces();
      Member value;
      if (!in.Value(&value)) return false;
      const Field field = FieldOf(key, key_length);
      if (field != kOther) members[field] = value;
      in.SkipSpaces();
      if (in.Take('}')) break;
      if (!in.Take(',')) return false;
      in.SkipSpaces();
    }
  }
  in.SkipSpaces();
  return in.AtEnd();
}

// The conversions of json_text.h, for the kinds this reader produces, as
// views of the report's own bytes: nothing is copied until it is stored.
std::string_view TextOf(const Member& member) {
  switch (member.kind) {
    case Kind::kText:
      return std::string_view(member.text, member.length);
    case Kind::kTrue:
    case Kind::kFalse:
      return json_text::BooleanText(member.kind == Kind::kTrue);
    default:
      return std::string_view();
  }
}

template <typename Integer>
Integer IntegerOf(const Member& member) {
  switch (member.kind) {
    case Kind::kInteger:
      return json_text::FitOrZero<Integer>(member.integer);
    case Kind::kTrue:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

FlatReport ReadFlatReport(const std::string& text, std::string* name, ServerInfo* info) {
  Member members[kFieldCount];
  if (!ScanObject(text, members)) return FlatReport::kDeclined;
  const std::string_view server = TextOf(members[kServer]);
  name->assign(server.data(), server.size());
  CopyCut(info->addr, sizeof(info->addr), TextOf(members[kAddr]));
  CopyCut(info->state, sizeof(info->state), TextOf(members[kState]));
  info->port = IntegerOf<int32_t>(members[kPort]);
  info->time = IntegerOf<uint32_t>(members[kTime]);
  return FlatReport::kRead;
}
