/*
 * Builds checks over two tables, each pairing a Bulgarian label with a lambda. No query runs until
 * a lambda is called with a Store; it then asks whether a row is in one of the listed states.
 */
#include "monthly/monthly_queues.hpp"

namespace mealtix::monthly_queues {

store_checks::Check open_cancellations_blocker() {
    return {"месечни анулирания без потвърждение", [](Store& store) {
                return store_checks::row_in_state(store, "monthly_cancel_operations", {"pending", "applied"});
            }};
}

store_checks::Check open_followups_blocker() {
    return {"запазени последващи промени без потвърждение", [](Store& store) {
                // The conflict state counts here but not in followups_pending: such a row still
                // blocks, yet no longer waits for delivery.
                return store_checks::row_in_state(store, "monthly_followups", {"waiting", "dispatched", "conflict"});
            }};
}

store_checks::Check followups_pending() {
    return {"последващи месечни промени", [](Store& store) {
                return store_checks::row_in_state(store, "monthly_followups", {"waiting", "dispatched"});
            }};
}

store_checks::Check cancellations_pending() {
    return {"месечни анулирания", [](Store& store) {
                // These are the same states as in open_cancellations_blocker; only the label
                // differs.
                return store_checks::row_in_state(store, "monthly_cancel_operations", {"pending", "applied"});
            }};
}

}  // namespace mealtix::monthly_queues
