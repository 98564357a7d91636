#include "google/sale_change_queues.hpp"

namespace mealtix::sale_change_queues {

store_checks::Check open_changes_blocker() {
    return {"промени на Google покупки", [](Store& store) {
                return store_checks::row_in_state(store, "google_sale_operations", {"pending", "applied", "conflict"});
            }};
}

store_checks::Check open_followups_blocker() {
    return {"запазени последващи промени без потвърждение", [](Store& store) {
                return store_checks::row_in_state(store, "sale_followups", {"waiting", "dispatched", "conflict"});
            }};
}

}  // namespace mealtix::sale_change_queues
