// The endpoint list a program is given: which texts are read, into what,
// and which item is named when one is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint_list.h"

namespace {

using regclient::Endpoint;
using regclient::EndpointText;
using regclient::ParseEndpoints;

// A row's expected outcome hangs on read alone: an empty list stands for a refusal, so no row can
// expect a text to be accepted and give no endpoints.
struct ListCase {
  const char* label;
  const char* text;
  std::vector<std::string> read;  // EndpointText of each; empty: refused
  const char* bad_item;           // when refused
};

TEST(EndpointList, TextsAreReadOrRefusedNamingTheItem) {
  const std::vector<ListCase> cases = {
      {"one", "127.0.0.1:7500", {"127.0.0.1:7500"}, ""},
      {"two in order", "10.0.0.2:7500,10.0.0.1:7600", {"10.0.0.2:7500", "10.0.0.1:7600"}, ""},
      {"blanks around items", " a:1 ,\tb:2 ", {"a:1", "b:2"}, ""},
      {"IPv6 in brackets", "[::1]:7500,host:7501", {"[::1]:7500", "host:7501"}, ""},
      {"a name", "register.example:7500", {"register.example:7500"}, ""},
      {"empty text", "", {}, ""},
      {"empty item", "a:1,,b:2", {}, ""},
      {"trailing comma", "a:1,", {}, ""},
      {"no port", "a:1,b", {}, "b"},
      {"port out of range", "a:65536", {}, "a:65536"},
      {"port zero", "a:0", {}, "a:0"},
      {"port with a sign", "a:+1", {}, "a:+1"},
      {"no host", ":7500", {}, ":7500"},
      {"blank inside", "a: 1", {}, "a: 1"},
      {"unclosed bracket", "[::1:7500", {}, "[::1:7500"},
  };
  for (const ListCase& row : cases) {
    SCOPED_TRACE(row.label);
    // One entry stands in the list beforehand so that both outcomes show: a refusal must leave it
    // as it is, and a success must replace it, since an appended result would hold one text more
    // than row.read.
    std::vector<Endpoint> endpoints = {Endpoint{"untouched", 1}};
    std::string bad = "none";
    const bool read = ParseEndpoints(row.text, &endpoints, &bad);
    ASSERT_EQ(read, !row.read.empty());
    if (!read) {
      ASSERT_EQ(endpoints.size(), 1u);
      EXPECT_EQ(endpoints[0].host, "untouched");
      // A refusal overwrites "none" even when the item at fault is blank: "a:1,,b:2" must give an
      // empty string, while "a:1,b" gives "b".
      EXPECT_EQ(bad, row.bad_item);
      continue;
    }
    std::vector<std::string> texts;
    for (const Endpoint& endpoint : endpoints) texts.push_back(EndpointText(endpoint));
    EXPECT_EQ(texts, row.read);
    EXPECT_EQ(bad, "none");
  }
}

TEST(EndpointList, AnIPv6HostIsKeptWithoutItsBrackets) {
  std::vector<Endpoint> endpoints;
  // The item's name is not asked for here; the third argument may be left out. EndpointText puts
  // the brackets back, as the "[::1]:7500" row above shows, so host and text differ for such an
  // address.
  ASSERT_TRUE(ParseEndpoints("[::1]:7500", &endpoints));
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].host, "::1");
  EXPECT_EQ(endpoints[0].port, 7500);
}

}  // namespace
