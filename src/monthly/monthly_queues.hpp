#pragma once
// What the monthly cancellations and monthly follow-ups hold back while they wait for
// Google. The queues' own modules will grow here; until then only their restore blockers.
#include "ledger/store_checks.hpp"

namespace mealtix::monthly_queues {

// A monthly cancellation that is pending or applied.
store_checks::Check open_cancellations_blocker();
// A saved monthly follow-up that is waiting, dispatched or in conflict.
store_checks::Check open_followups_blocker();

// Work that still waits for delivery: a monthly follow-up waiting or dispatched; a
// monthly cancellation pending or applied.
store_checks::Check followups_pending();
store_checks::Check cancellations_pending();

}  // namespace mealtix::monthly_queues
