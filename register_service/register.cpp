#include "register.h"

#include "config/ini_config.h"
#include "log/file_log_sink.h"
#include "log/log.h"
#include "network/network.h"
#include "platform/platform.h"
#include "s2s.pb.h"
#include "server_connection.h"

namespace {

// Addresses shorter than this are not taken from the configuration unless
// they are numeric ("::1"): a short word is more likely a slip than a host.
constexpr size_t kShortestConfiguredAddr = 5;
constexpr int kPollSleepMs = 10;

bool AcceptThunk(void* owner, int listener_id, int conn_id, const char* ip, int32_t port) {
  return static_cast<CRegister*>(owner)->on_accept(listener_id, conn_id, ip, port);
}

bool CloseThunk(void* owner, int conn_id, const char* ip, int32_t port) {
  return static_cast<CRegister*>(owner)->on_close(conn_id, ip, port);
}

bool ReadThunk(void* owner, int conn_id, const char* data, uint64_t count) {
  return static_cast<CRegister*>(owner)->receive_slots().ReceiveData(
      conn_id, data, static_cast<int32_t>(count));
}

}  // namespace

CRegister::CRegister(INetWork* engine)
    : config(new ServerConfig()),
      network(engine),
      server_id(-1),
      connections(new CServerConnection(this)),
      send_buf(new char[kSendBufferBytes]),
      report_request(new s2s::SetStateRequest()),
      lookup_request(new s2s::GetStateRequest()) {}

CRegister::~CRegister() {
  delete config;
  delete connections;
  servers.clear();
  delete network;
  delete[] send_buf;
  delete report_request;
  delete lookup_request;
}

bool CRegister::Init() {
  const std::string config_path =
      platform::ConfigPathForExecutable(platform::ExecutablePath());
  if (config_path.empty()) {
    LOG_ERROR("CRegister::Init", "read config failed, no configuration file name for the executable");
    return false;
  }
  CIniConfig reader;
  if (!reader.Load(config_path)) {
    LOG_ERROR("CRegister::Init", "read config failed");
    return false;
  }

  const std::string addr = reader.GetAddr();
  if (addr.size() >= kShortestConfiguredAddr || platform::IsNumericAddress(addr)) {
    config->addr = addr;
  } else if (!addr.empty()) {
    LOG_WARN("CRegister::Init", "addr ignored, listening on every interface, addr:%s",
             addr.c_str());
  }

  const int port = reader.GetPort(-1);
  if (port > 0) config->port = port;
  if (config->port <= 0) {
    LOG_ERROR("CRegister::Init", "no positive port in section [registration service] of %s",
              config_path.c_str());
    return false;
  }
  return ReadLoopMode(reader);
}

bool CRegister::ReadLoopMode(const CIniConfig& reader) {
  const std::string loop = reader.GetLoop();
  if (loop.empty() || loop == "poll") {
    config->loop = LoopMode::kPoll;
  } else if (loop == "event") {
    config->loop = LoopMode::kEvent;
  } else {
    LOG_ERROR("CRegister::Init",
              "bad value of key loop in section [registration service]: %s (poll or event)",
              loop.c_str());
    return false;
  }
  return true;
}

bool CRegister::Start() {
  g_log_owner = this;
  g_log_callback = FileLogSink;

  if (!platform::StartSockets()) {
    LOG_ERROR("CRegister::Start", "WSAStartup failed");
    return false;
  }
  if (!Init()) return false;
  return Listen();
}

bool CRegister::Listen() {
  // A loop that waits for events has no later pass to leave replies to.
  if (network == nullptr)
    network = new CNetWork(config->loop == LoopMode::kEvent ? WriteTiming::kAfterRead
                                                            : WriteTiming::kNextPass);
  server_id = network->StartServer(config->addr.c_str(), config->port, AcceptThunk, CloseThunk,
                                   ReadThunk, this);
  if (server_id < 0) {
    LOG_ERROR("CRegister::Start", "create server failed, addr:%s:%d", config->addr.c_str(),
              config->port);
    return false;
  }
  return true;
}

void CRegister::RunLoopPass() {
  if (config->loop == LoopMode::kEvent) {
    network->Dispatch(false);
    return;
  }
  network->Dispatch(true);
  platform::SleepMilliseconds(kPollSleepMs);
}

bool CRegister::on_accept(int /*listener_id*/, int32_t conn_id, const char* ip, int32_t port) {
  LOG_INFO("CRegister::on_accept", "addr:%s:%d accept", ip, port);
  return connections->AddServer(conn_id, ip, port);
}

bool CRegister::on_close(int32_t conn_id, const char* ip, int32_t port) {
  LOG_INFO("CRegister::on_close", "addr:%s:%d close", ip, port);
  return connections->RemoveServer(conn_id);
}
