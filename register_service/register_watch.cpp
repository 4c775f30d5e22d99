// CRegister's watchers: the registry's changes as they happen.
#include "register.h"

// No watcher can connect yet: a change has no one to reach.
void CRegister::PublishChange(RecordChange /*change*/, const std::string& /*name*/,
                              const RegisteredServer* /*record*/) {}
