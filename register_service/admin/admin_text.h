// Texts of the admin interface that come from peers: registry names and
// fields are arbitrary bytes, so before they reach a JSON document they are
// checked, and those that are not text are encoded (admin_json.h). Their
// form in log lines is the registry's (printable_name.h).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

// True when `text` is well-formed UTF-8: no overlong form, no surrogate,
// nothing above U+10FFFF, no cut sequence. A NUL byte is a valid character.
bool IsValidUtf8(std::string_view text);

// Standard base64 (RFC 4648, "+/" and "=" padding).
std::string Base64(std::string_view bytes);
