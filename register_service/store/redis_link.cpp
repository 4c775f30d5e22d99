#include "redis_link.h"

#include <utility>

class CRedisLink::Impl {};

CRedisLink::CRedisLink(INetWork* /*net*/, RedisLinkOptions /*options*/, std::string /*channel*/,
                       IRedisLinkListener* /*listener*/)
    : impl_(std::make_unique<Impl>()) {}
CRedisLink::~CRedisLink() = default;
void CRedisLink::Start() {}
bool CRedisLink::up() const { return false; }
bool CRedisLink::Command(const std::vector<std::string>& /*argv*/, ReplyCallback /*done*/) {
  return false;
}
size_t CRedisLink::outstanding() const { return 0; }
std::string CRedisLink::current_server() const { return std::string(); }
