/*
 * Answers what a restore asks about parent-order checkouts, in the live store and in an archive.
 */
#include "parent_orders/checkout_queue.hpp"

#include "core/errors.hpp"
#include "core/sqlite.hpp"

namespace mealtix::checkout_queue {

store_checks::Check open_checkouts_blocker() {
    return {"неприключили родителски заявки", [](Store& store) {
                // The list names the finished states, so a row in an unfamiliar state counts as
                // open.
                return store_checks::row_outside_states(store, "parent_order_checkouts",
                                                        {"synced", "aborted", "rejected"});
            }};
}

void validate_archive(sql::Database& archive, const Json&) {
    // The schema alone is asked, so an archive with an empty checkouts table is refused too.
    auto q = archive.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'parent_order_checkouts'");
    if (q.step()) throw RuleError("Невалиден архив");
}

}  // namespace mealtix::checkout_queue
