#include "register_fixture.h"

#include "s2s.pb.h"
#include "s2s_frame.h"
#include "text/copy_cut.h"

namespace register_test {

namespace {

using s2s::kGetStateRequest;
using s2s::kGetStateResponse;
using s2s::kSetStateRequest;
// Length 13 is the 8 header bytes plus 5 of body; the id is 0x2001; the body is tag 0x0D (field 1,
// fixed32) and the value 1.
const std::string kReportAccepted =
    Bytes({0x0D, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00});

uint32_t ReadLittleEndian(const std::string& bytes, std::size_t at) {
  return s2s::ReadLittleEndian32(bytes.data() + at);
}

}  // namespace

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

std::string Frame(uint32_t msg_id, const std::string& body) {
  return s2s::EncodeFrame(msg_id, body);
}

std::string ReportFrame(const std::string& json) {
  s2s::SetStateRequest request;
  request.set_val(json);
  return Frame(kSetStateRequest, request.SerializeAsString());
}

std::string LookupFrame(const std::string& name) {
  s2s::GetStateRequest request;
  request.set_name(name);
  return Frame(kGetStateRequest, request.SerializeAsString());
}

std::string AnswerIn(const std::string& frame) {
  s2s::GetStateResponse response;
  // The size test comes first so that both header reads stay inside the string. Comparing the
  // length field with the whole size also rejects two frames back to back.
  const bool whole = frame.size() >= 8 && ReadLittleEndian(frame, 0) == frame.size() &&
                     ReadLittleEndian(frame, 4) == kGetStateResponse &&
                     response.ParseFromString(frame.substr(8));
  EXPECT_TRUE(whole) << "not one GetStateResponse frame, " << frame.size() << " bytes";
  return whole ? response.val() : std::string();
}

RegisteredServer RecordOf(std::string_view addr, int32_t port, std::string_view state) {
  RegisteredServer record;
  CopyCut(record.addr, sizeof(record.addr), addr);
  CopyCut(record.state, sizeof(record.state), state);
  record.port = port;
  record.time = 1766312345;
  record.reported_at_ms = 1766312345678;
  CopyCut(record.reporter_ip, sizeof(record.reporter_ip), "10.0.0.9");
  record.reporter_port = 50522;
  return record;
}

RegisterFixture::RegisterFixture() : RegisterFixture(ServerConfig()) {}

RegisterFixture::RegisterFixture(const ServerConfig& config)
    : fake(new test_support::CFakeNetWork()), service(std::unique_ptr<INetWork>(fake)) {
  CRegisterTestAccess::configuration(service) = config;
  EXPECT_TRUE(service.Listen());
}

std::string RegisterFixture::TakeSent(int conn_id) {
  const std::string all = fake->Sent(conn_id);
  // A connection not seen before starts at offset 0. After a first reply of 13 bytes the next call
  // returns what follows byte 13.
  std::size_t& taken = taken_bytes_[conn_id];
  const std::string fresh = all.substr(taken);
  taken = all.size();
  return fresh;
}

void RegisterFixture::Report(const std::string& json) {
  const int conn_id = Connect();
  Send(conn_id, ReportFrame(json));
  EXPECT_EQ(TakeSent(conn_id), kReportAccepted) << "report " << json;
}

std::string RegisterFixture::Lookup(const std::string& name) {
  const int conn_id = Connect();
  Send(conn_id, LookupFrame(name));
  return AnswerIn(TakeSent(conn_id));
}

RegisteredServer RegisterFixture::Stored(const std::string& name) const {
  const StoredRecord* record = service.registry().records().Find(name);
  if (record != nullptr) return record->Copy();
  ADD_FAILURE() << "no record under " << name;
  return RegisteredServer{};
}

}  // namespace register_test
