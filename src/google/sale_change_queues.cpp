#include "google/sale_change_queues.hpp"

namespace mealtix::sale_change_queues {

bool open_changes(Store& store) {
    return store_checks::row_in_state(store, "google_sale_operations", {"pending", "applied", "conflict"});
}

store_checks::Check open_changes_blocker() { return {"промени на Google покупки", open_changes}; }

store_checks::Check open_followups_blocker() {
    return {"запазени последващи промени без потвърждение", [](Store& store) {
                return store_checks::row_in_state(store, "sale_followups", {"waiting", "dispatched", "conflict"});
            }};
}

store_checks::Check followups_pending() {
    return {"последващи промени на продажби", [](Store& store) {
                return store_checks::row_in_state(store, "sale_followups", {"waiting", "dispatched"});
            }};
}

store_checks::Check changes_pending() {
    return {"промени на Google покупки", [](Store& store) {
                return store_checks::row_in_state(store, "google_sale_operations", {"pending", "applied"});
            }};
}

}  // namespace mealtix::sale_change_queues
