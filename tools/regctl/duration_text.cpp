#include "duration_text.h"

namespace regctl {

std::string CoarseDuration(int64_t milliseconds) {
  struct Unit {
    int64_t per_next;  // how many of this unit make the next
    const char* suffix;
  };
  constexpr Unit kUnits[] = {{60, "s"}, {60, "m"}, {24, "h"}};
  int64_t count = milliseconds > 0 ? milliseconds / 1000 : 0;
  for (const Unit& unit : kUnits) {
    if (count < unit.per_next) return std::to_string(count) + unit.suffix;
    count /= unit.per_next;
  }
  return std::to_string(count) + "d";
}

}  // namespace regctl
