// The dashboard, one self-contained HTML page (dashboard/dashboard.html)
// built into the binary: the build turns the file into an array of its
// bytes (dashboard/embed_page.cmake), so the page served is the file as
// it was at build time.
//
// A constant; any thread.
#pragma once

#include <string_view>

constexpr const char* kDashboardContentType = "text/html; charset=utf-8";

// The page's bytes.
std::string_view DashboardPage();
