#include "register_fixture.h"

#include "s2s.pb.h"

namespace register_test {

namespace {

constexpr uint32_t kSetStateRequest = 8192;
constexpr uint32_t kGetStateRequest = 8194;
constexpr uint32_t kGetStateResponse = 8195;
const std::string kReportAccepted = Bytes({0x0D, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00,
                                           0x0D, 0x01, 0x00, 0x00, 0x00});

uint32_t ReadLittleEndian(const std::string& bytes, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

std::string Frame(uint32_t msg_id, const std::string& body) {
  const uint32_t length = static_cast<uint32_t>(body.size()) + 8;
  std::string frame;
  for (uint32_t field : {length, msg_id})
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>(field >> shift));
  return frame + body;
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
  const bool whole = frame.size() >= 8 && ReadLittleEndian(frame, 0) == frame.size() &&
                     ReadLittleEndian(frame, 4) == kGetStateResponse &&
                     response.ParseFromString(frame.substr(8));
  EXPECT_TRUE(whole) << "not one GetStateResponse frame, " << frame.size() << " bytes";
  return whole ? response.val() : std::string();
}

RegisterFixture::RegisterFixture()
    : fake(new test_support::CFakeNetWork()), service(fake) {
  EXPECT_TRUE(service.Listen());
}

std::string RegisterFixture::TakeSent(int conn_id) {
  const std::string all = fake->Sent(conn_id);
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

}  // namespace register_test
