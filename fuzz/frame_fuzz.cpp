// Drives the service's whole receive path with the byte streams of several
// connections at once: the in-memory engine's accept, read and close
// callbacks into a real CRegister, through CServerConnection::ReceiveData,
// ProcessMsg, the registry handlers and SendMsgToServer. The input is a
// script of steps (open or close a connection, a raw chunk, a long run of one
// byte, a report or a lookup split at a chosen byte, bytes for a connection
// that is gone).
//
// Beside the service the harness decodes every stream itself and keeps its
// own registry, so it knows which replies each chunk must produce. After
// every step each reply the service queued must be a well-formed frame on a
// live connection, with the id, body and answer the harness expected there
// and in that order, and no expected reply may be missing. The harness reads
// reports with the JSON library only, so the service's quicker reader and
// its cached answers are held to that reading.
#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/stubs/logging.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fake_network.h"
#include "flat_report.h"
#include "json/json_text.h"
#include "register.h"
#include "register_test_access.h"
#include "s2s.pb.h"
#include "s2s_frame.h"
#include "server_connection.h"
#include "server_info.h"
#include "state_report.h"

namespace {

using s2s::kGetStateRequest;
using s2s::kGetStateResponse;
using s2s::kSetStateRequest;
using s2s::kSetStateResponse;
constexpr uint32_t kHeaderBytes = s2s::kFrameHeaderBytes;
constexpr uint32_t kLargestFrameBytes = s2s::kMaxReceivedFrameBytes;
// Past two doublings of the 64-slot table, so growth with partial frames in
// flight is reached.
constexpr size_t kMaxOpenConnections = 160;
constexpr size_t kMaxChunkBytes = 4096;
// A run of one byte completes frames up to the largest accepted (and one
// past it); a few per input keep an execution fast.
constexpr uint32_t kMaxFillBytes = kLargestFrameBytes + 16;
constexpr int kMaxFillsPerInput = 4;
constexpr size_t kMaxNameBytes = 40;
constexpr size_t kMaxAddrBytes = 80;    // longer than the registry keeps
constexpr size_t kMaxPeerIpBytes = 48;  // longer than a slot keeps
const std::string kReportAccepted("\x0D\x01\x00\x00\x00", 5);
const char* const kReadyState = "OPEN";

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "frame_fuzz: %s\n", what);
  __builtin_trap();
}

using s2s::ReadLittleEndian32;

std::string Frame(uint32_t msg_id, const std::string& body) {
  return s2s::EncodeFrame(msg_id, body);
}

// One reply the service owes a connection, in the order of its requests.
struct Expected {
  explicit Expected(uint32_t id) : msg_id(id) {}
  uint32_t msg_id;
  bool found = false;  // lookups: known and ready
  std::string des;     // lookups that are refused
  std::string name;    // lookups that are found
  ServerInfo info{};
};

// The harness's own decoding of one connection's stream.
struct Stream {
  std::string frame;  // the current frame from its first byte
  uint32_t length = 0;
  bool stuck = false;  // a length field outside [8, 1 MiB] was seen
  std::deque<Expected> owed;
};

// One member value as raw JSON text, from the shapes a quick reader of flat
// reports must tell apart: strings with or without escapes, integers near
// the limits of their fields, leading zeros, signs, reals, exponents and the
// three words.
std::string ValueToken(FuzzedDataProvider* input) {
  // clang-format off
  static const char* const kWords[] = {"true", "false", "null", "tru", "-", "1.5", "1e3",
                                       "-0",   "00",    "2147483648", "4294967296",
                                       "-2147483649", "999999999999999999", "9999999999999999999"};
  // clang-format on
  switch (input->ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return "\"" + input->ConsumeRandomLengthString(kMaxNameBytes) + "\"";
    case 1: {
      std::string digits = input->ConsumeBool() ? "-" : "";
      const int count = input->ConsumeIntegralInRange<int>(1, 22);
      for (int i = 0; i < count; ++i)
        digits.push_back(static_cast<char>('0' + input->ConsumeIntegralInRange<int>(0, 9)));
      return digits;
    }
    case 2:
      return kWords[input->ConsumeIntegralInRange<size_t>(0, std::size(kWords) - 1)];
    default:
      return input->ConsumeRandomLengthString(8);
  }
}

// A report built member by member from raw tokens and chosen whitespace:
// mostly of the flat shape, often just outside it.
std::string FlatLookingReport(FuzzedDataProvider* input) {
  static const char* const kKeys[] = {"server", "addr", "port", "state", "time", "other", ""};
  static const char* const kSpaces[] = {"", " ", "\n\t ", "\r", "/**/"};
  auto space = [&] {
    return kSpaces[input->ConsumeIntegralInRange<size_t>(0, std::size(kSpaces) - 1)];
  };
  std::string text = std::string(space()) + "{";
  const int members = input->ConsumeIntegralInRange<int>(0, 7);
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ",";
    text += space();
    text += "\"" +
            std::string(kKeys[input->ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)]) +
            "\"";
    text += space();
    text += ":";
    text += space();
    text += ValueToken(input);
    text += space();
  }
  return text + "}" + space();
}

class Harness {
 public:
  Harness() : fake_(new test_support::CFakeNetWork()), service_(std::unique_ptr<INetWork>(fake_)) {
    Require(service_.Listen(), "the controller does not listen on the in-memory engine");
  }

  void Run(FuzzedDataProvider* input);

 private:
  void Accept(FuzzedDataProvider* input);
  void Close(FuzzedDataProvider* input);
  void Chunk(FuzzedDataProvider* input);
  void Fill(FuzzedDataProvider* input);
  void Report(FuzzedDataProvider* input);
  void Lookup(FuzzedDataProvider* input);
  void Stray(FuzzedDataProvider* input);

  int PickOpen(FuzzedDataProvider* input) const;
  // Feeds one read to both the harness's decoder and the service.
  void Deliver(int conn_id, const std::string& bytes);
  // A frame in two reads, cut where the input says.
  void DeliverSplit(FuzzedDataProvider* input, int conn_id, const std::string& frame);
  void Decode(Stream* stream, const std::string& bytes);
  void Handle(Stream* stream, uint32_t msg_id, const std::string& body);
  void CheckReplies();
  void CheckReply(const test_support::CFakeNetWork::SendCall& call);
  // Slots bound one to one to the open connections, and the registry the
  // harness expects.
  void CheckState();

  test_support::CFakeNetWork* fake_;  // owned by service_
  CRegister service_;
  std::map<int, Stream> open_;
  std::vector<int> closed_;
  std::map<std::string, ServerInfo> registry_;
  std::vector<std::string> names_;
  size_t checked_calls_ = 0;
  int fills_ = 0;
};

void Harness::Run(FuzzedDataProvider* input) {
  while (input->remaining_bytes() > 0) {
    switch (input->ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        Accept(input);
        break;
      case 1:
        Close(input);
        break;
      case 2:
        Chunk(input);
        break;
      case 3:
        Fill(input);
        break;
      case 4:
        Report(input);
        break;
      case 5:
        Lookup(input);
        break;
      default:
        Stray(input);
        break;
    }
    CheckReplies();
  }
  CheckState();
}

void Harness::Accept(FuzzedDataProvider* input) {
  if (open_.size() >= kMaxOpenConnections) return;
  const std::string ip = input->ConsumeRandomLengthString(kMaxPeerIpBytes);
  const int conn_id = fake_->Accept(ip.c_str(), input->ConsumeIntegralInRange<int32_t>(0, 65535));
  Require(conn_id > 0, "the in-memory engine refused a connection");
  open_[conn_id] = Stream();
}

void Harness::Close(FuzzedDataProvider* input) {
  const int conn_id = PickOpen(input);
  if (conn_id < 0) return;
  fake_->PeerClose(conn_id);
  open_.erase(conn_id);
  closed_.push_back(conn_id);
  Require(CRegisterTestAccess::receive_slots(service_).SlotOf(conn_id) == -1,
          "a closed connection keeps its slot");
}

void Harness::Chunk(FuzzedDataProvider* input) {
  const int conn_id = PickOpen(input);
  const size_t count = input->ConsumeIntegralInRange<size_t>(0, kMaxChunkBytes);
  const std::string bytes = input->ConsumeBytesAsString(count);
  if (conn_id > 0) Deliver(conn_id, bytes);
}

void Harness::Fill(FuzzedDataProvider* input) {
  const int conn_id = PickOpen(input);
  const auto byte = input->ConsumeIntegral<char>();
  const uint32_t count = input->ConsumeIntegralInRange<uint32_t>(0, kMaxFillBytes);
  if (conn_id < 0 || fills_ >= kMaxFillsPerInput) return;
  ++fills_;
  Deliver(conn_id, std::string(count, byte));
}

void Harness::Report(FuzzedDataProvider* input) {
  const int conn_id = PickOpen(input);
  std::string text;
  const int form = input->ConsumeIntegralInRange<int>(0, 2);
  if (form == 0) {
    text = input->ConsumeRandomLengthString(kMaxChunkBytes);
  } else if (form == 1) {
    text = FlatLookingReport(input);
  } else {
    Json::Value report(Json::objectValue);
    report["server"] = input->ConsumeRandomLengthString(kMaxNameBytes);
    report["addr"] = input->ConsumeRandomLengthString(kMaxAddrBytes);
    report["port"] = input->ConsumeIntegral<int32_t>();
    report["time"] = input->ConsumeIntegral<uint32_t>();
    report["state"] = input->ConsumeBool() ? std::string(kReadyState)
                                           : input->ConsumeRandomLengthString(kMaxNameBytes);
    names_.push_back(report["server"].asString());
    text = json_text::WriteCompact(report);
  }
  s2s::SetStateRequest request;
  request.set_val(text);
  if (conn_id > 0)
    DeliverSplit(input, conn_id, Frame(kSetStateRequest, request.SerializeAsString()));
}

void Harness::Lookup(FuzzedDataProvider* input) {
  const int conn_id = PickOpen(input);
  s2s::GetStateRequest request;
  if (!names_.empty() && input->ConsumeBool())
    request.set_name(names_[input->ConsumeIntegralInRange<size_t>(0, names_.size() - 1)]);
  else
    request.set_name(input->ConsumeRandomLengthString(kMaxNameBytes));
  if (conn_id > 0)
    DeliverSplit(input, conn_id, Frame(kGetStateRequest, request.SerializeAsString()));
}

// The real engine never reads for a connection it has closed, but the
// receive path must still refuse such bytes without touching any slot.
void Harness::Stray(FuzzedDataProvider* input) {
  int conn_id = 0;
  if (!closed_.empty() && input->ConsumeBool())
    conn_id = closed_[input->ConsumeIntegralInRange<size_t>(0, closed_.size() - 1)];
  else
    conn_id = input->ConsumeIntegralInRange<int>(-2, 0);
  fake_->Deliver(conn_id, input->ConsumeRandomLengthString(kMaxChunkBytes));
}

int Harness::PickOpen(FuzzedDataProvider* input) const {
  if (open_.empty()) return -1;
  auto it = open_.begin();
  std::advance(it, input->ConsumeIntegralInRange<size_t>(0, open_.size() - 1));
  return it->first;
}

void Harness::Deliver(int conn_id, const std::string& bytes) {
  Decode(&open_[conn_id], bytes);
  fake_->Deliver(conn_id, bytes);
}

void Harness::DeliverSplit(FuzzedDataProvider* input, int conn_id, const std::string& frame) {
  const size_t cut = input->ConsumeIntegralInRange<size_t>(0, frame.size());
  Deliver(conn_id, frame.substr(0, cut));
  Deliver(conn_id, frame.substr(cut));
}

void Harness::Decode(Stream* stream, const std::string& bytes) {
  size_t used = 0;
  while (used < bytes.size() && !stream->stuck) {
    if (stream->frame.size() < 4) {
      stream->frame.push_back(bytes[used++]);
      if (stream->frame.size() == 4) {
        stream->length = ReadLittleEndian32(stream->frame.data());
        stream->stuck = stream->length < kHeaderBytes || stream->length > kLargestFrameBytes;
      }
      continue;
    }
    const size_t take =
        std::min<size_t>(stream->length - stream->frame.size(), bytes.size() - used);
    stream->frame.append(bytes, used, take);
    used += take;
    if (stream->frame.size() < stream->length) continue;
    Handle(stream, ReadLittleEndian32(stream->frame.data() + 4),
           stream->frame.substr(kHeaderBytes));
    stream->frame.clear();
  }
}

bool SameRecord(const ServerInfo& a, const ServerInfo& b) {
  return std::strcmp(a.addr, b.addr) == 0 && std::strcmp(a.state, b.state) == 0 &&
         a.port == b.port && a.time == b.time;
}

// Whether a report is stored, and as what. The service reads most reports
// with a quick reader of its own; the harness keeps to the JSON library's
// reading, which the quick one must match exactly. A long text is stored
// only when of the quick reader's flat shape, and a ready record only when
// the answer to its lookup can be sent.
bool Stored(const std::string& text, std::string* name, ServerInfo* info) {
  if (!ReadStateReportWithJsonLibrary(text, name, info)) {
    Require(text.size() <= kMaxLibraryReportBytes ||
                ReadFlatReport(text, name, info) == FlatReport::kDeclined,
            "the flat reader reads a report the JSON library refuses");
    return false;
  }
  if (text.size() > kMaxLibraryReportBytes) {
    std::string flat_name;
    ServerInfo flat_info{};
    if (ReadFlatReport(text, &flat_name, &flat_info) != FlatReport::kRead) return false;
    Require(flat_name == *name && SameRecord(flat_info, *info),
            "the flat reader reads a long report otherwise than the JSON library");
  }
  if (std::strcmp(info->state, kReadyState) != 0) return true;
  s2s::GetStateResponse answer;
  answer.set_val(WriteAnswerFound(*name, *info));
  return answer.ByteSizeLong() <= s2s::kMaxSentBodyBytes;
}

void Harness::Handle(Stream* stream, uint32_t msg_id, const std::string& body) {
  if (msg_id == kSetStateRequest) {
    s2s::SetStateRequest request;
    if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) return;
    std::string name;
    ServerInfo info{};
    if (Stored(request.val(), &name, &info)) registry_[name] = info;
    stream->owed.emplace_back(kSetStateResponse);
  } else if (msg_id == kGetStateRequest) {
    s2s::GetStateRequest request;
    if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) return;
    Expected answer(kGetStateResponse);
    const auto known = registry_.find(request.name());
    if (known == registry_.end()) {
      answer.des = "server not found";
    } else if (std::string(known->second.state) != kReadyState) {
      answer.des = "server not ready";
    } else {
      answer.found = true;
      answer.name = request.name();
      answer.info = known->second;
    }
    stream->owed.push_back(answer);
  }
}

void Harness::CheckReplies() {
  const auto& calls = fake_->send_calls();
  for (; checked_calls_ < calls.size(); ++checked_calls_) CheckReply(calls[checked_calls_]);
  for (const auto& entry : open_) Require(entry.second.owed.empty(), "a request went unanswered");
}

bool IsRefusal(const Json::Value& answer, const std::string& des) {
  return answer.size() == 2 && answer["result"].isInt() && answer["result"].asInt() == 0 &&
         answer["des"].isString() && answer["des"].asString() == des;
}

// A text as a reader of the answer gets it back. JSON carries Unicode text
// only: the writer turns a byte sequence that is not UTF-8 into some other
// character, so raw bytes that peers report come back changed, the same way
// whichever record they are in.
std::string AsAnswered(const std::string& text) {
  Json::Value value;
  json_text::Parse(json_text::WriteCompact(Json::Value(text)), &value);
  return value.isString() ? value.asString() : std::string();
}

bool IsFound(const Json::Value& answer, const Expected& expected) {
  return answer.size() == 5 && answer["result"].isInt() && answer["result"].asInt() == 1 &&
         answer["server"].isString() && answer["server"].asString() == AsAnswered(expected.name) &&
         answer["addr"].isString() && answer["addr"].asString() == AsAnswered(expected.info.addr) &&
         answer["port"].isInt() && answer["port"].asInt() == expected.info.port &&
         answer["state"].isString() && answer["state"].asString() == kReadyState;
}

// The answer is compact JSON with its members in key order, so its first
// key is known from its shape, and it ends in one line feed.
void CheckAnswer(const std::string& text, const Expected& expected) {
  Require(!text.empty() && text.back() == '\n', "an answer does not end in a line feed");
  Require(text.rfind(expected.found ? "{\"addr\":" : "{\"des\":", 0) == 0,
          "an answer is not compact or not in key order");
  Json::Value answer;
  Require(json_text::Parse(text, &answer) && answer.isObject(), "an answer is not a JSON object");
  Require(expected.found ? IsFound(answer, expected) : IsRefusal(answer, expected.des),
          "an answer is not the one the registry holds");
}

void Harness::CheckReply(const test_support::CFakeNetWork::SendCall& call) {
  const auto stream = open_.find(call.conn_id);
  Require(stream != open_.end(), "a reply went to a connection that is not open");
  // A reply is queued whole, in one send, so nothing can come between its
  // header and its body.
  Require(call.parts.size() == 1, "a reply is not one send");
  const std::string& frame = call.parts[0];
  Require(frame.size() >= kHeaderBytes, "a reply is shorter than its header");
  const std::string body = frame.substr(kHeaderBytes);
  Require(ReadLittleEndian32(frame.data()) == frame.size(),
          "a reply's length field is not its length");
  Require(!stream->second.owed.empty(), "a reply nobody asked for");
  const Expected expected = stream->second.owed.front();
  stream->second.owed.pop_front();
  const uint32_t msg_id = ReadLittleEndian32(frame.data() + 4);
  Require(msg_id == expected.msg_id, "a reply's id is not the one its request calls for");
  if (msg_id == kSetStateResponse) {
    Require(body == kReportAccepted, "a report's reply is not res = 1");
    return;
  }
  s2s::GetStateResponse response;
  Require(response.ParseFromArray(body.data(), static_cast<int>(body.size())),
          "a lookup's reply body does not parse");
  CheckAnswer(response.val(), expected);
}

void Harness::CheckState() {
  CServerConnection& slots = CRegisterTestAccess::receive_slots(service_);
  Require(static_cast<size_t>(slots.slot_count()) >= open_.size(), "fewer slots than connections");
  std::vector<bool> taken(static_cast<size_t>(slots.slot_count()), false);
  for (const auto& entry : open_) {
    const int32_t index = slots.SlotOf(entry.first);
    Require(index >= 0 && index < slots.slot_count(), "an open connection has no slot");
    Require(!taken[static_cast<size_t>(index)], "two connections share a slot");
    taken[static_cast<size_t>(index)] = true;
  }
  const auto& kept = service_.registry().records();
  Require(kept.size() == registry_.size(), "the registry holds other names than were reported");
  for (const auto& entry : registry_) {
    const StoredRecord* found = kept.Find(entry.first);
    Require(found != nullptr && SameRecord(found->Copy(), entry.second),
            "the registry does not hold the last report under a name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Failed parses of required fields are routine here; the runtime's
  // default handler would write each to standard error.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Harness harness;
  harness.Run(&input);
  return 0;
}
