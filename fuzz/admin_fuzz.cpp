// Drives the admin interface's answering with fuzzed requests: methods,
// raw paths (known ones with fuzzed names, and any bytes), queries (with
// malformed escapes or without), the Host and Authorization headers, a
// configured token, and bodies for the forms that carry a name, between
// reports of fuzzed names over the peers' protocol on the in-memory engine.
// No socket: each request is a recorded exchange handed to
// CRegister::ServeAdmin.
//
// Every request must be answered exactly once, with a status the interface
// gives (200, 400, 401, 404, 405, 421, and 503 for a watch, which finds no
// stream to run on here), a JSON body where the type says so, and
// an answer that agrees with the registry: a listing holds exactly the
// records its filters admit, in name order; a record read is the one under
// the name; a deletion removes it, and a lookup over the peers' protocol
// then answers "server not found"; the dashboard is its page; 401 exactly
// when a token is set, the request is neither the health check nor the
// dashboard and its header is not the token's; without a token, 421 exactly
// when the Host does not name the interface (a loopback name or the
// configured host always does, another site's name or none never); 400
// for a malformed query exactly when a listing or a watch would read it;
// and the connection marked authorized exactly when the request showed
// the token (or none is set).
#include <algorithm>
#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/stubs/logging.h>
#include <json/json.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "admin_host.h"
#include "admin_route.h"
#include "dashboard_page.h"
#include "fake_network.h"
#include "json/json_text.h"
#include "recorded_exchange.h"
#include "register.h"
#include "register_test_access.h"
#include "reply_frames.h"
#include "s2s.pb.h"
#include "s2s_frame.h"

namespace {

// Bounds reported names and also the bytes that Path appends to a known path.
constexpr size_t kMaxNameBytes = 24;
constexpr size_t kMaxPathBytes = 64;

// Trapping rather than returning an error makes the fuzzer count the input as a crash. The message
// goes out first because nothing runs after the trap.
void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "admin_fuzz: %s\n", what);
  __builtin_trap();
}

// Gives -1 for '=' as well as for bytes outside the alphabet, and FromBase64 takes either as the
// end of the text.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string FromBase64(const std::string& text) {
  std::string bytes;
  uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int digit = Base64Digit(c);
    if (digit < 0) break;
    // Bits already emitted are not cleared. At most twelve are held at a time, so older ones shift
    // harmlessly out of the unsigned word, and the mask below hides the rest.
    bits = bits << 6 | static_cast<uint32_t>(digit);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return bytes;
}

// A text member as the interface writes it: a string, or {"base64":..}.
std::string TextOf(const Json::Value& value) {
  if (value.isString()) return value.asString();
  Require(value.isObject() && value["base64"].isString(), "a text is neither form");
  return FromBase64(value["base64"].asString());
}

class Harness {
 public:
  Harness() : fake_(new test_support::CFakeNetWork()), service_(std::unique_ptr<INetWork>(fake_)) {
    Require(service_.Listen(), "the controller does not listen on the in-memory engine");
    peer_ = fake_->Accept();
    // As the admin key would give it; no HTTP server runs here.
    CRegisterTestAccess::configuration(service_).admin_address.host = "admin.test";
    CRegisterTestAccess::configuration(service_).admin_address.port = 7501;
  }

  void Run(FuzzedDataProvider* input) {
    if (input->ConsumeBool())
      CRegisterTestAccess::configuration(service_).admin_token =
          input->ConsumeRandomLengthString(8);
    while (input->remaining_bytes() > 0) {
      if (input->ConsumeIntegralInRange<int>(0, 2) == 0)
        Report(input);
      else
        Request(input);
    }
  }

 private:
  void Report(FuzzedDataProvider* input) {
    static const char* const kStates[] = {"OPEN", "starting", ""};
    const std::string name = input->ConsumeRandomLengthString(kMaxNameBytes);
    s2s::SetStateRequest request;
    // The name is pasted in without escaping, so a quote, backslash or control byte in it can
    // break the report or change its meaning. The service may therefore store nothing, or another
    // name than the one drawn.
    request.set_val("{\"server\":\"" + name + "\",\"addr\":\"h\",\"port\":1,\"state\":\"" +
                    kStates[input->ConsumeIntegralInRange<size_t>(0, std::size(kStates) - 1)] +
                    "\"}");
    fake_->Deliver(peer_, s2s::EncodeFrame(s2s::kSetStateRequest, request.SerializeAsString()));
    names_.push_back(name);
  }

  std::string Path(FuzzedDataProvider* input) {
    static const char* const kPaths[] = {
        "/healthz", "/metrics",  "/v1/servers",     "/v1/servers/",       "/v1/servers/%", "/",
        "",         "/v1/watch", "/v1/servers/get", "/v1/servers/delete", "/v1/stats"};
    const int shape = input->ConsumeIntegralInRange<int>(0, 3);
    if (shape == 0) return input->ConsumeRandomLengthString(kMaxPathBytes);
    if (shape == 1 && !names_.empty())
      return "/v1/servers/" +
             Encoded(names_[input->ConsumeIntegralInRange<size_t>(0, names_.size() - 1)]);
    const std::string path =
        kPaths[input->ConsumeIntegralInRange<size_t>(0, std::size(kPaths) - 1)];
    return shape == 3 ? path + input->ConsumeRandomLengthString(kMaxNameBytes) : path;
  }

  // Hosts that always name the interface, that never do, and any bytes.
  void ChooseHost(FuzzedDataProvider* input, CRecordedExchange* exchange) {
    static const char* const kNaming[] = {"localhost", "127.0.0.1", "[::1]:7501", "LocalHost:7501",
                                          "admin.test:7501"};
    static const char* const kForeign[] = {"rebound.example", "rebound.example:7501",
                                           "localhost:7502", "127.0.0.2", ""};
    host_shape_ = input->ConsumeIntegralInRange<int>(0, 3);
    switch (host_shape_) {
      case 0:
        exchange->WithHeader(
            "Host", kNaming[input->ConsumeIntegralInRange<size_t>(0, std::size(kNaming) - 1)]);
        break;
      case 1:
        exchange->WithHeader(
            "Host", kForeign[input->ConsumeIntegralInRange<size_t>(0, std::size(kForeign) - 1)]);
        break;
      case 2:
        exchange->WithoutHeader("Host");
        break;
      default:
        exchange->WithHeader("Host", input->ConsumeRandomLengthString(16));
        break;
    }
  }

  // Escapes every byte, even plain letters, so a slash or percent sign in a name cannot alter the
  // path: "a/" becomes "%61%2f".
  static std::string Encoded(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
      // Without the cast, a byte above 127 could be a negative char and index before the start of
      // kHex.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
    return out;
  }

  void Request(FuzzedDataProvider* input) {
    static const char* const kMethods[] = {"GET", "DELETE", "POST", "HEAD", "OTHER"};
    const std::string method =
        input->ConsumeBool()
            ? kMethods[input->ConsumeIntegralInRange<size_t>(0, std::size(kMethods) - 1)]
            : input->ConsumeRandomLengthString(8);
    CRecordedExchange exchange(method, Path(input));
    if (input->ConsumeBool()) exchange.WithQuery("prefix", input->ConsumeRandomLengthString(4));
    if (input->ConsumeBool()) exchange.WithQuery("state", input->ConsumeRandomLengthString(8));
    if (input->ConsumeIntegralInRange<int>(0, 7) == 0) exchange.WithMalformedQuery();
    ChooseHost(input, &exchange);
    if (input->ConsumeBool()) {
      exchange.WithBody(!names_.empty() && input->ConsumeBool()
                            ? names_[input->ConsumeIntegralInRange<size_t>(0, names_.size() - 1)]
                            : input->ConsumeRandomLengthString(kMaxNameBytes));
    }
    if (input->ConsumeBool()) {
      const std::string& token = service_.configuration().admin_token;
      exchange.WithHeader("Authorization", input->ConsumeBool()
                                               ? "Bearer " + token
                                               : input->ConsumeRandomLengthString(16));
    }
    const size_t records_before = service_.registry().records().size();
    const int status = service_.ServeAdmin(&exchange);
    Require(exchange.AnsweredOnce(), "a request was not answered exactly once");
    Require(status == exchange.status(), "the status returned is not the one sent");
    Check(exchange, records_before);
  }

  void Check(const CRecordedExchange& exchange, size_t records_before) {
    AdminRoute route = RouteAdminRequest(exchange.method(), exchange.raw_path());
    if (route.name_in_body) route.name = exchange.request_body();
    const int status = exchange.status();
    CheckHost(exchange);
    if (status == 421) return;
    CheckAuthorization(exchange, route);
    CheckQuery(exchange, route);
    // No change stream runs over the in-memory engine: a watch finds no room.
    const bool unstreamed = status == 503 && route.target == AdminTarget::kWatch;
    Require(status == 200 || status == 400 || status == 401 || status == 404 || status == 405 ||
                unstreamed,
            "a status the interface never gives");
    if (status == 200 && route.target == AdminTarget::kDashboard) {
      Require(
          exchange.content_type() == kDashboardContentType && exchange.body() == DashboardPage(),
          "the dashboard is not the page");
      return;
    }
    if (status != 200 ||
        (route.target != AdminTarget::kHealth && route.target != AdminTarget::kMetrics)) {
      Require(exchange.content_type() == "application/json", "a JSON answer of another type");
      Json::Value body;
      Require(json_text::Parse(exchange.body(), &body) && body.isObject(),
              "a JSON answer that does not read");
      if (status != 200) Require(body["error"].isString(), "an error without its text");
      if (status == 200) CheckRecords(exchange, route, body, records_before);
      if (status == 404 && route.target == AdminTarget::kRecord)
        Require(service_.registry().records().count(route.name) == 0,
                "404 for a record that is there");
      return;
    }
    Require(exchange.body().back() == '\n', "a text answer without its last line feed");
    if (route.target == AdminTarget::kMetrics)
      Require(exchange.body().find("\nregister_records " +
                                   std::to_string(service_.registry().records().size()) + "\n") !=
                  std::string::npos,
              "the metrics do not count the records");
  }

  void CheckHost(const CRecordedExchange& exchange) {
    const bool open = service_.configuration().admin_token.empty();
    const bool misdirected = exchange.status() == 421;
    if (!open) {
      Require(!misdirected, "421 though a token guards the interface");
      return;
    }
    if (host_shape_ == 0) Require(!misdirected, "421 for a Host that names the interface");
    if (host_shape_ == 1 || host_shape_ == 2)
      Require(misdirected, "served under a Host that names another site, or none");
    AdminHostNames names;
    names.configured_host = service_.configuration().admin_address.host;
    names.local_address = exchange.local_address();
    names.port = service_.configuration().admin_address.port;
    Require(misdirected == !HostNamesAdmin(exchange.header("Host"), names),
            "421 given or withheld wrongly");
    if (misdirected)
      Require(exchange.body() == "{\"error\":\"the Host header does not name this interface\"}\n",
              "a 421 without its error");
  }

  void CheckQuery(const CRecordedExchange& exchange, const AdminRoute& route) {
    if (exchange.status() == 401) return;
    const bool reads =
        (route.target == AdminTarget::kList || route.target == AdminTarget::kWatch) &&
        route.method_allowed;
    const bool refused = exchange.status() == 400 &&
                         exchange.body() == "{\"error\":\"bad percent-encoding in the query\"}\n";
    Require(refused == (reads && !exchange.query_well_formed()),
            "a malformed query refused or let through wrongly");
  }

  void CheckAuthorization(const CRecordedExchange& exchange, const AdminRoute& route) {
    const std::string& token = service_.configuration().admin_token;
    const char* header = exchange.header("Authorization");
    const bool health =
        (route.target == AdminTarget::kHealth || route.target == AdminTarget::kDashboard) &&
        route.method_allowed;
    const bool shown = header != nullptr && std::strlen(header) == 7 + token.size() &&
                       strncasecmp(header, "Bearer ", 7) == 0 &&
                       std::memcmp(header + 7, token.data(), token.size()) == 0;
    const bool guarded = !token.empty() && !health && !shown;
    Require((exchange.status() == 401) == guarded, "401 given or withheld wrongly");
    Require(exchange.marked_authorized() == (token.empty() || shown),
            "the connection marked authorized wrongly");
  }

  void CheckRecords(const CRecordedExchange& exchange, const AdminRoute& route,
                    const Json::Value& body, size_t records_before) {
    if (route.target == AdminTarget::kList) {
      CheckListing(exchange, body);
      return;
    }
    if (route.target == AdminTarget::kStats) {
      Require(body["records"].asUInt64() == service_.registry().records().size(),
              "the stats do not count the records");
      return;
    }
    Require(route.target == AdminTarget::kRecord, "200 for a path without records");
    Require(TextOf(body["server"]) == route.name, "the record of another name");
    if (route.method != AdminMethod::kDelete) {
      Require(service_.registry().records().count(route.name) == 1,
              "a record read that is not there");
      return;
    }
    Require(service_.registry().records().count(route.name) == 0 &&
                service_.registry().records().size() + 1 == records_before,
            "a deletion that did not remove exactly its record");
    fake_->ClearSent();
    s2s::GetStateRequest lookup;
    lookup.set_name(route.name);
    fake_->Deliver(peer_, s2s::EncodeFrame(s2s::kGetStateRequest, lookup.SerializeAsString()));
    Require(fake_->Sent(peer_) == NotFoundFrame(), "a deleted record is still found");
  }

  void CheckListing(const CRecordedExchange& exchange, const Json::Value& body) {
    std::string prefix;
    std::string state;
    exchange.query("prefix", &prefix);
    const bool by_state = exchange.query("state", &state);
    std::vector<std::string> expected;
    service_.registry().records().ForEach([&](const StoredRecord& record) {
      const std::string name(record.name());
      if (name.compare(0, prefix.size(), prefix) == 0 && (!by_state || state == record.state()))
        expected.push_back(name);
    });
    // Names in the order of their bytes, as std::string orders them.
    std::sort(expected.begin(), expected.end());
    const Json::Value& servers = body["servers"];
    Require(body["count"].asUInt64() == expected.size() && servers.size() == expected.size(),
            "a listing of another count");
    for (Json::ArrayIndex i = 0; i < servers.size(); ++i)
      Require(TextOf(servers[i]["server"]) == expected[i], "a listing of other names or order");
  }

  test_support::CFakeNetWork* fake_;  // owned by service_
  CRegister service_;
  int peer_ = -1;
  std::vector<std::string> names_;
  int host_shape_ = 0;  // of the request under way, see ChooseHost
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Keeps protobuf from logging to standard error on malformed messages.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

// A new harness for each input means no record, token or connection carries over, so a failing
// input can be replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Harness harness;
  harness.Run(&input);
  return 0;
}
