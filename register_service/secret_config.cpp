/*
 * Reads one configured secret, written inline or kept in a file, and turns down a doubtful setting
 * with an ERROR line. ReadSecret first looks for a line that was cut, then for empty or
 * conflicting keys, and only then takes the inline value or hands the path to ReadFromFile. The
 * helpers log their own refusals and return false, which ReadSecret passes straight on.
 */
#include "secret_config.h"

#include "config/ini_config.h"
#include "config/secret_file.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

constexpr const char* kFunction = "CRegister::Init";

bool RefuseCutLine(const char* section, const char* key, const char* file_key,
                   const SecretLineCut& cut) {
  // The caller has ruled out kNone, so what is left beyond a comment is a line read as a header.
  if (cut.cut == SecretCut::kComment) {
    LOG_ERROR(kFunction,
              "bad value of key %s in section [%s]: not shown (the '#' after the '=' on line %d "
              "begins a comment and cuts the secret; keep it in the file named by %s)",
              key, section, cut.line, file_key);
  } else {
    LOG_ERROR(kFunction,
              "bad value of key %s in section [%s]: not shown (the '[' and ']' on line %d make "
              "the line a section header; keep the secret in the file named by %s)",
              key, section, cut.line, file_key);
  }
  return false;
}

bool ReadFromFile(const char* section, const char* file_key, const std::string& path,
                  std::string* secret) {
  if (path.empty()) {
    LOG_ERROR(kFunction,
              "bad value of key %s in section [%s]: empty (the path of a file holding the secret)",
              file_key, section);
    return false;
  }
  int error_number = 0;
  // Only kRead leaves the switch; error_number is used for kUnreadable alone, to give the system's
  // reason.
  switch (ReadSecretFile(path, secret, &error_number)) {
    case SecretFileResult::kRead:
      break;
    case SecretFileResult::kUnreadable:
      LOG_ERROR(kFunction, "bad value of key %s in section [%s]: %s (cannot read the file: %s)",
                file_key, section, path.c_str(), platform::ErrorText(error_number).c_str());
      return false;
    case SecretFileResult::kEmpty:
      LOG_ERROR(kFunction,
                "bad value of key %s in section [%s]: %s (the file's first line is empty)",
                file_key, section, path.c_str());
      return false;
    case SecretFileResult::kTooLong:
      LOG_ERROR(kFunction,
                "bad value of key %s in section [%s]: %s (the file's first line is longer than "
                "%d bytes)",
                file_key, section, path.c_str(), static_cast<int>(kMaxSecretBytes));
      return false;
  }
  // Still used: refusing would only move the operator to a looser fix.
  if (platform::ReadableByOthers(path))
    LOG_WARN(kFunction,
             "key %s in section [%s]: every user of the system may read %s; let only the "
             "service's own user read it",
             file_key, section, path.c_str());
  return true;
}

}  // namespace

bool ReadSecret(const CIniConfig& reader, const char* section, const SecretKeyNames& names,
                std::string* secret) {
  // Must come before the values are used: a line such as key = ab#cd could otherwise pass as the
  // secret ab, and one taken for a section header could look like a key that was never set.
  const SecretLineCut cut = reader.FindSecretCut(section, names.key);
  if (cut.cut != SecretCut::kNone) return RefuseCutLine(section, names.key, names.file_key, cut);
  const std::string* inline_value = reader.Find(section, names.key);
  const std::string* path = reader.Find(section, names.file_key);
  if (inline_value != nullptr && inline_value->empty()) {
    LOG_ERROR(kFunction,
              "bad value of key %s in section [%s]: empty (a secret cannot be empty; leave the "
              "key out for none)",
              names.key, section);
    return false;
  }
  // The line shows the path, never the inline value. An empty path also counts as present here.
  if (inline_value != nullptr && path != nullptr) {
    LOG_ERROR(kFunction, "bad value of key %s in section [%s]: %s (%s is set as well; keep one)",
              names.file_key, section, path->c_str(), names.key);
    return false;
  }
  if (path != nullptr) return ReadFromFile(section, names.file_key, *path, secret);
  // Clears what the caller's string held. An empty result with true means neither key is present,
  // since an empty inline value was refused above.
  secret->clear();
  if (inline_value != nullptr) *secret = *inline_value;
  return true;
}
