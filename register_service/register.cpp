#include "register.h"

#include <csignal>

#include "admin_auth.h"
#include "config/ini_config.h"
#include "heap_give_back.h"
#include "log/file_log_sink.h"
#include "log/files_manage.h"
#include "log/log.h"
#include "network/network.h"
#include "peer_log_budget.h"
#include "platform/platform.h"
#include "s2s.pb.h"
#include "secret_config.h"
#include "server_connection.h"
#include "service_keys.h"
#ifdef REGISTER_HAS_STORE
#include "cluster_store.h"
#include "register_store_applier.h"
#endif

namespace {

// Addresses shorter than this are not taken from the configuration unless
// they are numeric ("::1"): a short word is more likely a slip than a host.
constexpr size_t kShortestConfiguredAddr = 5;
constexpr int kPollSleepMs = 10;
constexpr int kSweepIntervalMs = 1000;
constexpr int64_t kMsPerSecond = 1000;
// While a sweep waits for the log writer in the event loop, the loop
// checks again after this pause rather than spinning.
constexpr int kLogWaitMs = 1;
constexpr int kHighestPort = 65535;
// A loop that waits for events ends a pass at least this often, so that the
// entry point sees a signal's note soon (service_signals.h).
constexpr int kPassTimerMs = 250;

// A key of the section holding a count; missing or empty gives `fallback`.
// The unit names what the number counts in the message of a value out of
// range: "(0..86400 seconds)".
struct CountKey {
  const char* name;
  int32_t least;
  int32_t most;
  int32_t fallback;
  const char* unit;
  int32_t ServerConfig::*field;
};

constexpr CountKey kCountKeys[] = {
    {"max_connections", 1, 1000000, kDefaultMaxConnections, "connections",
     &ServerConfig::max_connections},
    {"max_connections_per_address", 0, 1000000, 0, "connections",
     &ServerConfig::max_connections_per_address},
    {"input_budget_mb", 1, 1048576, kDefaultInputBudgetMiB, "MiB", &ServerConfig::input_budget_mb},
    {"output_budget_mb", 1, 1048576, kDefaultOutputBudgetMiB, "MiB",
     &ServerConfig::output_budget_mb},
    {"keepalive", 0, 86400, kDefaultKeepaliveSeconds, "seconds", &ServerConfig::keepalive_seconds},
    {"expire", 0, 86400, 0, "seconds", &ServerConfig::expire_seconds},
    {"max_records", 1, 100000000, kDefaultMaxRecords, "records", &ServerConfig::max_records},
    {"records_budget_mb", 1, 1048576, kDefaultRecordsBudgetMiB, "MiB",
     &ServerConfig::records_budget_mb},
    {"store_load_timeout", 1, 3600, kDefaultStoreLoadTimeoutSeconds, "seconds",
     &ServerConfig::store_load_timeout_seconds},
    {"store_queue_max", 1, 100000000, kDefaultStoreQueueMax, "changes",
     &ServerConfig::store_queue_max},
};

// A key of the section that is on (1) or off (0); missing or empty gives
// `fallback`.
struct FlagKey {
  const char* name;
  bool fallback;
  bool ServerConfig::*field;
};

constexpr FlagKey kFlagKeys[] = {
    {"dump_on_stop", true, &ServerConfig::dump_on_stop},
    {"admin_open_without_token", false, &ServerConfig::admin_open_without_token},
};

constexpr const char* kServiceSection = "registration service";

// A key of the section holding a secret, which may be given in a file
// instead (secret_config.h); the reader is told of each before it loads.
struct SecretKey {
  SecretKeyNames names;
  std::string ServerConfig::*field;
};

constexpr SecretKey kSecretKeys[] = {
    {{"admin_token", "admin_token_file"}, &ServerConfig::admin_token},
    {{"store_password", "store_password_file"}, &ServerConfig::store_password},
};

// A token no Authorization header can carry would start the service with
// every operator locked out. Only a file can give one: the reader trims an
// inline value's blanks.
bool AdminTokenCarriable(const CIniConfig& reader, const std::string& token) {
  if (token.empty() || BearerTokenCarriable(token)) return true;
  const std::string* path = reader.Find(kServiceSection, "admin_token_file");
  LOG_ERROR("CRegister::Init",
            "bad value of key %s in section [registration service]: %s (the token begins or "
            "ends with a blank or holds a control character, which no Authorization header can "
            "carry)",
            path != nullptr ? "admin_token_file" : "admin_token",
            path != nullptr ? path->c_str() : "not shown");
  return false;
}

// The value of `key` in the service's section; empty when missing.
std::string ServiceValue(const CIniConfig& reader, const char* key) {
  const std::string* value = reader.Find(kServiceSection, key);
  return value != nullptr ? *value : std::string();
}

bool ReadCountKey(const CIniConfig& reader, const CountKey& key, ServerConfig* config) {
  const std::string text = ServiceValue(reader, key.name);
  int64_t value = key.fallback;
  if (!text.empty() &&
      (!CIniConfig::ParseWholeNumber(text, &value) || value < key.least || value > key.most)) {
    LOG_ERROR("CRegister::Init",
              "bad value of key %s in section [registration service]: %s (%d..%d %s)", key.name,
              text.c_str(), key.least, key.most, key.unit);
    return false;
  }
  config->*key.field = static_cast<int32_t>(value);
  return true;
}

bool ReadFlagKey(const CIniConfig& reader, const FlagKey& key, ServerConfig* config) {
  const std::string text = ServiceValue(reader, key.name);
  if (text.empty()) {
    config->*key.field = key.fallback;
  } else if (text == "0" || text == "1") {
    config->*key.field = text == "1";
  } else {
    LOG_ERROR("CRegister::Init",
              "bad value of key %s in section [registration service]: %s (0 or 1)", key.name,
              text.c_str());
    return false;
  }
  return true;
}

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
#if defined(SIGBREAK)
    case SIGBREAK:
      return "SIGBREAK";
#endif
    default:
      return "a signal";
  }
}

bool AcceptThunk(void* owner, int listener_id, int conn_id, const char* ip, int32_t port) {
  return static_cast<CRegister*>(owner)->on_accept(listener_id, conn_id, ip, port);
}

bool CloseThunk(void* owner, int conn_id, const char* ip, int32_t port) {
  return static_cast<CRegister*>(owner)->on_close(conn_id, ip, port);
}

bool ReadThunk(void* owner, int conn_id, const char* data, uint64_t count) {
  return static_cast<CRegister*>(owner)->on_read(conn_id, data, count);
}

}  // namespace

CRegister::CRegister(std::unique_ptr<INetWork> engine)
    : network_(std::move(engine)),
      server_id_(-1),
      connections_(std::make_unique<CServerConnection>(&CRegister::on_frame, this, &log_budget_)),
      report_request_(std::make_unique<s2s::SetStateRequest>()),
      lookup_request_(std::make_unique<s2s::GetStateRequest>()),
      started_(std::chrono::steady_clock::now()) {
  admin_ = std::make_unique<CAdminInterface>(&registry_, &config_.admin_token,
                                             &config_.admin_address, &CRegister::FillMetrics, this);
  send_buf_.reserve(s2s::kMaxSentFrameBytes);
}

// The admin interface holds streams and timers of the engine: they go in
// that order; destroying the engine calls no callback, and nothing it holds
// points into the slots or the registry afterwards.
CRegister::~CRegister() {
  admin_.reset();
#ifdef REGISTER_HAS_STORE
  store_.reset();
#endif
  network_.reset();
}

bool CRegister::Init() {
  const std::string config_path = platform::ConfigPathForExecutable(platform::ExecutablePath());
  if (config_path.empty()) {
    LOG_ERROR("CRegister::Init",
              "read config failed, no configuration file name for the executable");
    return false;
  }
  return ReadConfiguration(config_path);
}

bool CRegister::ReadConfiguration(const std::string& config_path) {
  config_path_ = config_path;
  CIniConfig reader;
  for (const SecretKey& key : kSecretKeys) reader.DeclareSecretKey(key.names.key);
  int error_number = 0;
  if (!reader.Load(config_path, &error_number)) {
    LOG_ERROR("CRegister::Init", "read config failed");
    LOG_ERROR("CRegister::Init", "cannot read %s: %s", config_path.c_str(),
              platform::ErrorText(error_number).c_str());
    return false;
  }
  // A typo only warns: the key it meant keeps its default, which the line
  // says is not what the operator wrote.
  WarnUnknownServiceKeys(reader, kServiceSection);

  // Secrets first: a secret's line read as a header moves the keys after
  // it to another section, and the port missing for that is not the fault
  // to name.
  for (const SecretKey& key : kSecretKeys)
    if (!ReadSecret(reader, kServiceSection, key.names, &(config_.*key.field))) return false;
  if (!AdminTokenCarriable(reader, config_.admin_token)) return false;
  if (!ReadAddr(reader) || !ReadPort(reader, config_path) || !ReadLoopMode(reader)) return false;
  for (const CountKey& key : kCountKeys)
    if (!ReadCountKey(reader, key, &config_)) return false;
  for (const FlagKey& key : kFlagKeys)
    if (!ReadFlagKey(reader, key, &config_)) return false;
  return ReadAdmin(reader) && AdminExposureAllowed(config_.admin_token) && ReadStore(reader);
}

// Deletes need only reach the port; on an address other machines reach, a
// missing token hands the registry to anyone on the network.
bool CRegister::AdminExposureAllowed(const std::string& token) const {
  if (config_.admin.empty() || !token.empty() ||
      platform::IsLoopbackAddress(config_.admin_address.host))
    return true;
  if (config_.admin_open_without_token) {
    LOG_WARN("CRegister::Init",
             "admin interface on %s answers anyone who reaches it, deletes included: no "
             "admin_token, and admin_open_without_token=1",
             config_.admin.c_str());
    return true;
  }
  LOG_ERROR("CRegister::Init",
            "admin interface on %s refused: other machines can reach it and there is no token; "
            "set admin_token or admin_token_file, or admin_open_without_token=1 to serve it "
            "without one",
            config_.admin.c_str());
  return false;
}

bool CRegister::ReadAddr(const CIniConfig& reader) {
  const std::string addr = ServiceValue(reader, "addr");
  if (addr.size() >= kShortestConfiguredAddr || platform::IsNumericAddress(addr)) {
    config_.addr = addr;
  } else if (!addr.empty()) {
    LOG_WARN("CRegister::Init", "addr ignored, listening on every interface, addr:%s",
             addr.c_str());
  }
  return true;
}

// The port is read as atoi reads it ("8080x" is 8080), but held at the
// bounds of int, so no value wraps round into a valid port.
bool CRegister::ReadPort(const CIniConfig& reader, const std::string& config_path) {
  const std::string* text = reader.Find(kServiceSection, "port");
  const int port = text != nullptr ? CIniConfig::LeadingInt(*text) : -1;
  if (port > kHighestPort) {
    LOG_ERROR("CRegister::Init",
              "port out of range in section [registration service] of %s: %s (1..%d)",
              config_path.c_str(), text->c_str(), kHighestPort);
    return false;
  }
  if (port > 0) config_.port = port;
  if (config_.port <= 0) {
    LOG_ERROR("CRegister::Init", "no positive port in section [registration service] of %s",
              config_path.c_str());
    return false;
  }
  return true;
}

bool CRegister::ReadLoopMode(const CIniConfig& reader) {
  const std::string loop = ServiceValue(reader, "loop");
  if (loop.empty() || loop == "poll") {
    config_.loop = LoopMode::kPoll;
  } else if (loop == "event") {
    config_.loop = LoopMode::kEvent;
  } else {
    LOG_ERROR("CRegister::Init",
              "bad value of key loop in section [registration service]: %s (poll or event)",
              loop.c_str());
    return false;
  }
  return true;
}

// The address is only parsed here; whether it can be bound is known when
// Listen tries, which refuses the start the same way.
bool CRegister::ReadAdmin(const CIniConfig& reader) {
  config_.admin = ServiceValue(reader, "admin");
  if (config_.admin.empty() || ParseHostPort(config_.admin, &config_.admin_address)) return true;
  LOG_ERROR("CRegister::Init",
            "bad value of key admin in section [registration service]: %s (host:port, port "
            "1..65535)",
            config_.admin.c_str());
  return false;
}

// Whether Redis answers is known only once the loop runs: a store that
// cannot be reached does not refuse the start.
bool CRegister::ReadStore(const CIniConfig& reader) {
  const std::string prefix = ServiceValue(reader, "store_prefix");
  if (!prefix.empty()) config_.store.prefix = prefix;
  const std::string url = ServiceValue(reader, "store");
  if (url.empty()) return true;
#ifdef REGISTER_HAS_STORE
  std::string why;
  if (ParseStoreUrl(url, &config_.store, &why)) {
    config_.store.url = url;
    return true;
  }
#else
  const std::string why = "the cluster mode is not in this build";
#endif
  LOG_ERROR("CRegister::Init", "bad value of key store in section [registration service]: %s (%s)",
            url.c_str(), why.c_str());
  return false;
}

bool CRegister::Start() {
  g_log_owner = this;
  g_log_callback = FileLogSink;

  if (!platform::StartSockets()) {
    LOG_ERROR("CRegister::Start", "WSAStartup failed");
    start_failure_ = StartFailure::kListener;
    return false;
  }
  if (!Init()) {
    start_failure_ = StartFailure::kConfiguration;
    return false;
  }
  if (Listen()) return true;
  start_failure_ = StartFailure::kListener;
  return false;
}

void CRegister::OnHangUp() {
  if (config_.admin.empty()) {
    LOG_INFO("CRegister::OnHangUp", "SIGHUP received, nothing to reload without admin");
    return;
  }
  std::string token;
  if (!ReadAdminToken(&token)) {
    LOG_WARN("CRegister::OnHangUp", "SIGHUP received, the admin token in use is kept");
    return;
  }
  const char* outcome = token == config_.admin_token  ? "unchanged"
                        : token.empty()               ? "removed"
                        : config_.admin_token.empty() ? "set"
                                                      : "replaced";
  // The admin interface reads the token through its pointer to this field.
  config_.admin_token = token;
  LOG_INFO("CRegister::OnHangUp", "SIGHUP received, admin token read again: %s", outcome);
}

bool CRegister::ReadAdminToken(std::string* token) const {
  CIniConfig reader;
  for (const SecretKey& key : kSecretKeys) reader.DeclareSecretKey(key.names.key);
  int error_number = 0;
  if (!reader.Load(config_path_, &error_number)) {
    LOG_ERROR("CRegister::OnHangUp", "cannot read %s: %s", config_path_.c_str(),
              platform::ErrorText(error_number).c_str());
    return false;
  }
  return ReadSecret(reader, kServiceSection, kSecretKeys[0].names, token) &&
         AdminTokenCarriable(reader, *token) && AdminExposureAllowed(*token);
}

void CRegister::OnStop(int signal_number) {
  LOG_INFO("CRegister::OnStop", "register stopping on %s", SignalName(signal_number));
}

bool CRegister::Listen() {
  if (network_ == nullptr) {
    PeerLimits limits;
    limits.max_connections = config_.max_connections;
    limits.max_connections_per_address = config_.max_connections_per_address;
    limits.output_budget_bytes = static_cast<uint64_t>(config_.output_budget_mb) << 20;
    limits.keepalive_seconds = config_.keepalive_seconds;
    // A loop that waits for events has no later pass to leave replies to.
    auto created = std::make_unique<CNetWork>(
        config_.loop == LoopMode::kEvent ? WriteTiming::kAfterRead : WriteTiming::kNextPass,
        limits);
    engine_created_ = true;
    network_ = std::move(created);
  }
#ifdef REGISTER_HAS_STORE
  if (!config_.store.url.empty()) return ListenClustered();
#endif
  if (!OpenListener()) return false;
  registry_.set_bounds(static_cast<size_t>(config_.max_records),
                       static_cast<uint64_t>(config_.records_budget_mb) * kBytesPerMiB);
  return StartExpiry() && StartHeapGiveBack() && StartPassTimer() && StartAdmin();
}

bool CRegister::OpenListener() {
  server_id_ = network_->StartServer(config_.addr.c_str(), config_.port, AcceptThunk, CloseThunk,
                                     ReadThunk, this);
  if (server_id_ >= 0) return true;
  LOG_ERROR("CRegister::Start", "create server failed, addr:%s:%d", config_.addr.c_str(),
            config_.port);
  return false;
}

// Only a loop that waits for events needs it: the other ends a pass every
// few milliseconds anyway. An adopted engine is a test's, which pumps it.
bool CRegister::StartPassTimer() {
  if (config_.loop != LoopMode::kEvent || !engine_created_) return true;
  if (network_->CreateTimer(kPassTimerMs, &CRegister::on_pass_timer, this) >= 0) return true;
  LOG_ERROR("CRegister::Listen", "create pass timer failed");
  return false;
}

// Firing is its whole purpose: it ends the loop's wait.
void CRegister::on_pass_timer(void* /*owner*/, int32_t /*timer_id*/, float /*elapsed*/) {}

// The engine's timer has the registry sweep about once a second, and the
// loop's passes go on with a sweep a slice left unfinished. What expires,
// when, and the sweep's slices are the registry's (registry.h).
bool CRegister::StartExpiry() {
  registry_.set_expire_ms(static_cast<int64_t>(config_.expire_seconds) * kMsPerSecond);
  if (registry_.expire_ms() == 0) return true;
  // The timer lives as long as the engine, which is the controller's.
  if (network_->CreateTimer(kSweepIntervalMs, &CRegister::on_expiry_timer, this) >= 0) return true;
  LOG_ERROR("CRegister::Start", "create expiry timer failed, expire:%d", config_.expire_seconds);
  return false;
}

void CRegister::on_expiry_timer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  static_cast<CRegister*>(owner)->SweepExpired();
}

void CRegister::SweepExpired() {
  swept_in_pass_ = true;
  registry_.Sweep();
}

void CRegister::ContinueSweep() {
  if (!registry_.sweep_pending() || swept_in_pass_) return;
  SweepExpired();
  // The writer needs the time more than a loop that would find the queue
  // still full; the default loop sleeps after every pass anyway.
  if (registry_.sweep_waits_for_log() && config_.loop == LoopMode::kEvent)
    platform::SleepMilliseconds(kLogWaitMs);
}

// The give-back of freed heap memory (heap_give_back.h), on a timer of the
// engine created here.
bool CRegister::StartHeapGiveBack() {
  // An adopted engine belongs to a test or a fuzzer, whose process is not
  // the service's.
  if (!engine_created_) return true;
  if (network_->CreateTimer(CHeapGiveBack::kCheckIntervalMs, &CRegister::on_heap_timer, this) >= 0)
    return true;
  LOG_ERROR("CRegister::Listen", "create heap give-back timer failed");
  return false;
}

void CRegister::on_heap_timer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  static_cast<CRegister*>(owner)->heap_give_back_.Tick();
}

// An adopted engine runs no admin server; ServeAdmin still answers.
bool CRegister::StartAdmin() {
  if (config_.admin.empty() || !engine_created_) return true;
  return admin_->Start(network_.get(), config_.admin, static_cast<size_t>(kSlotBytes));
}

int CRegister::ServeAdmin(IAdminExchange* exchange) { return admin_->Serve(exchange); }

MetricsSnapshot CRegister::CollectMetrics() const { return admin_->CollectMetrics(); }

void CRegister::FillMetrics(void* owner, MetricsSnapshot* snapshot) {
  const CRegister* self = static_cast<const CRegister*>(owner);
  snapshot->version = REGISTER_VERSION;
  if (self->network_ != nullptr) {
    snapshot->engine = self->network_->counters();
    snapshot->connections_open = self->network_->accepted_alive();
  }
  snapshot->service = self->counters_;
  snapshot->refused_lengths = self->connections_->refused_lengths();
  snapshot->stuck_connections = self->connections_->stuck_connections();
  snapshot->log_lines_dropped = CFilesManage::GetInstance()->queue()->Dropped();
#ifdef REGISTER_HAS_STORE
  if (self->store_ != nullptr) snapshot->extra_families = self->store_->MetricsText();
#endif
  snapshot->uptime_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - self->started_).count();
}

void CRegister::RunLoopPass() {
  swept_in_pass_ = false;
  if (config_.loop == LoopMode::kEvent) {
    network_->Dispatch(registry_.sweep_pending());
    ContinueSweep();
    FlushStore();
    return;
  }
  network_->Dispatch(true);
  ContinueSweep();
  FlushStore();
  platform::SleepMilliseconds(kPollSleepMs);
}

void CRegister::FlushStore() {
#ifdef REGISTER_HAS_STORE
  if (store_ != nullptr) store_->Flush();
#endif
}

bool CRegister::on_accept(int /*listener_id*/, int32_t conn_id, const char* ip, int32_t port) {
  LOG_INFO("CRegister::on_accept", "addr:%s:%d accept", ip, port);
  return connections_->AddServer(conn_id, ip, port);
}

bool CRegister::on_close(int32_t conn_id, const char* ip, int32_t port) {
  return ForgetConnection(conn_id, ip, port);
}

bool CRegister::on_read(int32_t conn_id, const char* data, uint64_t count) {
  registry_.ReadClock();
  PrefetchLookups(data, count);
  in_read_ = true;
  wall_clock_read_ = false;
  const bool taken = connections_->ReceiveData(conn_id, data, static_cast<int32_t>(count));
  in_read_ = false;
  looked_ahead_count_ = 0;  // its names point into `data`
  CloseLargestWhileOverBudget();
  FlushStoreChanges();
  return taken;
}

// The engine sends this read's replies only once the callback returns:
// every change they acknowledge is then already written towards Redis.
void CRegister::FlushStoreChanges() {
#ifdef REGISTER_HAS_STORE
  if (store_ != nullptr) store_->FlushChanges();
#endif
}

// Each close gives back up to a whole slot, so past the budget the largest
// go first and as few peers as possible lose their frame. The engine calls
// no close callback for a close asked for here, so the slot is freed here.
void CRegister::CloseLargestWhileOverBudget() {
  const int64_t budget = static_cast<int64_t>(config_.input_budget_mb) * kBytesPerMiB;
  while (connections_->held_bytes() > budget) {
    const HeldFrame largest = connections_->LargestPartialFrame();
    // No holder could only come of a miscount; never spin on one.
    if (largest.conn_id < 0) return;
    LOG_WARN("CRegister::on_read",
             "partial frames over budget, closing the largest, conn_id:%d addr:%s:%d bytes:%d "
             "total:%lld budget:%lld",
             largest.conn_id, largest.addr, largest.port, largest.bytes,
             static_cast<long long>(connections_->held_bytes()), static_cast<long long>(budget));
    network_->Close(largest.conn_id);
    ForgetConnection(largest.conn_id, largest.addr, largest.port);
  }
}

bool CRegister::ForgetConnection(int32_t conn_id, const char* ip, int32_t port) {
  log_budget_.Forget(conn_id);
  LOG_INFO("CRegister::on_close", "addr:%s:%d close", ip, port);
  return connections_->RemoveServer(conn_id);
}

bool CRegister::MayLogPeerError(int32_t conn_id) { return log_budget_.Allow(conn_id); }
