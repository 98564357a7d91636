#pragma once
// What the queues of sale changes and sale follow-ups hold back while they wait for
// Google. The queues' own module will grow here; until then only their restore blockers.
#include "ledger/store_checks.hpp"

namespace mealtix::sale_change_queues {

// A change of a Google sale that is pending, applied or in conflict.
store_checks::Check open_changes_blocker();
// A saved sale follow-up that is waiting, dispatched or in conflict.
store_checks::Check open_followups_blocker();

}  // namespace mealtix::sale_change_queues
