#pragma once
// What the queues of sale changes and sale follow-ups hold back while they wait for
// Google. The queues' own module will grow here; until then only their restore blockers.
#include "ledger/store_checks.hpp"

namespace mealtix::sale_change_queues {

// Whether a change of a Google sale is pending, applied or in conflict.
bool open_changes(Store& store);
// The same as a restore blocker.
store_checks::Check open_changes_blocker();
// A saved sale follow-up that is waiting, dispatched or in conflict.
store_checks::Check open_followups_blocker();

// Work that still waits for delivery: a sale follow-up waiting or dispatched; a sale
// change pending or applied.
store_checks::Check followups_pending();
store_checks::Check changes_pending();

}  // namespace mealtix::sale_change_queues
