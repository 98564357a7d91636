#pragma once
// What the refund queue, the return decisions, the archive operations and the
// retirements hold back while they wait for Google. Their own modules will grow here;
// until then only their restore blockers.
#include "ledger/store_checks.hpp"

namespace mealtix::refund_queues {

// The refund queue: one row per refund under its request id, the record as JSON.
inline constexpr const char* kRefundTable = "reserve_refunds";

// A refund queue record that still waits: its syncStatus is neither synced nor local,
// or a payment or cancellation is pending; an unreadable body counts as waiting.
store_checks::Check open_refunds_blocker();
// The same test over the return decisions.
store_checks::Check open_decisions_blocker();
// A request archive operation, a transfer retirement, a refund attempt retirement
// that is pending or in conflict (one blocker per table, under the same label).
store_checks::Check archive_operations_blocker();
store_checks::Check transfer_retirements_blocker();
store_checks::Check attempt_retirements_blocker();

// Work that still waits for delivery (the poller goes on for it): a pending refund
// attempt retirement, archive operation or transfer retirement; a return decision whose
// syncStatus is pending; an open refund record that is pending, has a payout waiting
// (neither in conflict nor reviewed) or a cancellation waiting.
store_checks::Check attempt_retirements_pending();
store_checks::Check archive_operations_pending();
store_checks::Check transfer_retirements_pending();
store_checks::Check decisions_pending();
store_checks::Check refunds_pending();

}  // namespace mealtix::refund_queues
