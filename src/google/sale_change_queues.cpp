/*
 * Keeps the tables behind the two queues of sale changes and answers questions about the states of
 * their rows. The row checks come in two widths: the restore blockers also count a conflict, while
 * the pending checks leave it out. Reads of sale_followups first test that the table exists,
 * because ensure_tables may not have run yet on a given ledger.
 */
#include "google/sale_change_queues.hpp"

#include "ledger/store.hpp"

namespace mealtix::sale_change_queues {

void ensure_tables(Store& store) {
    // With both tables present the write transaction is skipped. The index is not tested for,
    // since it is made in the same transaction as sale_followups.
    if (store.has_table("retired_google_changes") && store.has_table("sale_followups")) return;
    store.atomic_write([&] {
        store.db.exec("CREATE TABLE IF NOT EXISTS retired_google_changes (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
        store.db.exec(
            "CREATE TABLE IF NOT EXISTS sale_followups (id TEXT PRIMARY KEY, sale_id TEXT NOT NULL, "
            "body TEXT NOT NULL, state TEXT NOT NULL, error TEXT NOT NULL, created TEXT NOT NULL)");
        // The sale's shape looks up its follow-up by sale, in every week view.
        store.db.exec("CREATE INDEX IF NOT EXISTS sale_followups_sale ON sale_followups(sale_id)");
    });
}

bool open_changes(Store& store) {
    return store_checks::row_in_state(store, "google_sale_operations", {"pending", "applied", "conflict"});
}

store_checks::Check open_changes_blocker() { return {"промени на Google покупки", open_changes}; }

store_checks::Check open_followups_blocker() {
    return {"запазени последващи промени без потвърждение", [](Store& store) {
                return store_checks::row_in_state(store, "sale_followups", {"waiting", "dispatched", "conflict"});
            }};
}

// A conflict is left out because sale_followups::advance passes over such a row; it waits for a
// person and not for the next sync cycle.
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

bool active_followup(Store& store, const std::set<std::string>& sale_ids, const std::string& except) {
    if (sale_ids.empty() || !store.has_table("sale_followups")) return false;
    // One prepared statement serves the whole set of sales; SQLite needs the reset before the
    // parameters can be bound again.
    auto q = store.db.prepare(
        "SELECT 1 FROM sale_followups WHERE sale_id = ? AND id <> ? "
        "AND state IN ('waiting', 'dispatched', 'conflict') LIMIT 1");
    for (const std::string& id : sale_ids) {
        q.reset();
        q.bind(1, id);
        q.bind(2, except);
        if (q.step()) return true;
    }
    return false;
}

std::optional<std::string> followup_state(Store& store, const std::string& id) {
    if (!store.has_table("sale_followups")) return std::nullopt;
    auto q = store.db.prepare("SELECT state FROM sale_followups WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

void dismiss_followup(Store& store, const std::string& id) {
    if (!store.has_table("sale_followups")) return;
    store.db.run("UPDATE sale_followups SET state = 'dismissed' WHERE id = ?", id);
}

std::optional<ChangeState> change_state(Store& store, const std::string& id) {
    // There is no table test here, so google_sale_operations must already exist when this is
    // called.
    auto q = store.db.prepare("SELECT state, error FROM google_sale_operations WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return ChangeState{q.text(0), q.text(1)};
}

}  // namespace mealtix::sale_change_queues
