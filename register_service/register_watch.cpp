// CRegister's change stream: while the admin interface runs, the watch
// (registry_watch.h) is the registry's subscriber and hears of every
// change; without it nothing is numbered or kept: no client could ever ask
// for it.
#include "register.h"
#include "registry_watch.h"

bool CRegister::OpenWatch(IAdminExchange* exchange) {
  // An authorized client is trusted with the whole room; without a token
  // anyone may ask, so no one address may take it all.
  return watch_ != nullptr && watch_->Open(exchange, registry_.records(), config_.expire_seconds,
                                           config_.admin_token.empty());
}
