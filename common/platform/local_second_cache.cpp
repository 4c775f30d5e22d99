#include "platform/local_second_cache.h"

namespace platform {

LocalTime LocalSecondCache::At(std::int64_t seconds, int millisecond) {
  if (!filled_ || seconds != seconds_) {
    local_ = convert_(seconds);
    seconds_ = seconds;
    filled_ = true;
  }
  LocalTime local = local_;
  local.millisecond = millisecond;
  return local;
}

}  // namespace platform
