/*
 * Retries a failed page reservation, reading the new-handler afresh before each attempt because a
 * handler may install another or remove itself.
 */
#include "page_reservation.h"

#include <cstdlib>
#include <new>

#include "platform/platform.h"

void* RetryReservationAsNewWould(size_t bytes) {
  void* block = nullptr;
  while (block == nullptr) {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) std::abort();
    handler();
    block = platform::ReserveZeroedPages(bytes);
  }
  return block;
}
