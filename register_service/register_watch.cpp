// CRegister's change stream: every change to the registry goes to its
// watchers (registry_watch.h) while the admin interface runs. Without it
// nothing is numbered or kept: no client could ever ask for it.
#include "register.h"
#include "registry_watch.h"

void CRegister::PublishChange(RecordChange change, std::string_view name,
                              const RegisteredServer* record) {
  if (watch_ != nullptr) watch_->Publish(change, name, record);
}

bool CRegister::OpenWatch(IAdminExchange* exchange) {
  // An authorized client is trusted with the whole room; without a token
  // anyone may ask, so no one address may take it all.
  return watch_ != nullptr &&
         watch_->Open(exchange, servers_, config_.expire_seconds, config_.admin_token.empty());
}
