/*
 * Tells whether outbound work is due: one test looks for recorded parent-order checkouts whose
 * time has come, and another walks a caller's list of tests until one holds.
 */
#include "google/pending_operations.hpp"

#include <chrono>

#include "ledger/store.hpp"

namespace mealtix::pending_operations {

bool parent_completion_pending(Store& store) {
    if (!store.has_table("parent_order_checkouts")) return false;
    // Fractional seconds since the epoch, the unit that next_attempt is compared in.
    const double now = std::chrono::duration<double>(store.now().time_since_epoch()).count();
    auto q = store.db.prepare(
        "SELECT 1 FROM parent_order_checkouts WHERE state = 'recorded' AND next_attempt <= ? LIMIT 1");
    q.bind(1, now);
    return q.step();
}

store_checks::Check parent_completion_check() {
    return {"родителски заявки за приключване", parent_completion_pending};
}

bool pending(const store_checks::Checks& checks, Store& store) {
    for (const auto& check : checks)
        if (check.holds(store)) return true;
    return false;
}

}  // namespace mealtix::pending_operations
