// What happened to a registry record, as watchers of the registry are told.
#pragma once

enum class RecordChange {
  kPut,     // created, or its server, addr, port or state changed
  kDelete,  // removed by an operator
  kExpire,  // removed because no report renewed it in time
  // A report that changed nothing but its times: the record lives on from
  // now. Frequent (every report of a steady cluster), so a subscriber that
  // only follows content passes it by.
  kRenew,
};
