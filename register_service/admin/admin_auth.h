// The admin interface's one credential: a bearer token from the
// configuration, which a request shows in its Authorization header.
//
// Pure functions; any thread.
#pragma once

#include <string_view>

// True when `a` and `b` are the same bytes. The time taken depends only on
// the longer length, never on where they differ or on which is longer, so
// an answer's timing tells a client nothing about how much of a guess was
// right.
bool SameSecret(std::string_view a, std::string_view b);

// True when `authorization` (the header's value; null when absent) is
// "Bearer TOKEN" with `token` exactly (the scheme's case does not matter,
// one space after it).
bool BearerTokenMatches(const char* authorization, std::string_view token);

// True when `token` can arrive as it is in an Authorization header: no
// blank at either end (the HTTP layer trims those from a header's value)
// and no control character but a tab inside (no header can carry one). A token that fails
// this could never be matched, and would lock every operator out.
bool BearerTokenCarriable(std::string_view token);
