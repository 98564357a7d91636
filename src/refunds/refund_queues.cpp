/*
 * Turns the refund, decision, archive and retirement tables into checks that say whether work is
 * still open. The blockers for refunds and decisions go through open_entry, which counts an
 * unreadable body as open; the matching pending checks go through any_body, which skips such a
 * body. The archive and retirement checks ask row_in_state for given states instead. A check reads
 * the store when it is run, not when it is built.
 */
#include "refunds/refund_queues.hpp"

#include <sqlite3.h>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "ledger/store.hpp"

namespace mealtix::refund_queues {

namespace {

constexpr const char* kDeviceOperations = "неприключили операции на устройството";

// Nothing proves that an entry without a readable body finished.
bool open_entry(Store& store, const char* table) {
    // A table that was never created holds no work. The test also keeps prepare from failing on a
    // missing table.
    if (!store.has_table(table)) return false;
    auto q = store.db.prepare("SELECT body FROM " + sql::quoted_identifier(table));
    while (q.step()) {
        const Json entry = q.type(0) == SQLITE_TEXT ? json::parse_or_null(q.text(0)) : Json(nullptr);
        if (!entry.is_object()) return true;
        const auto status = entry.find("syncStatus");
        // A missing or non-text syncStatus becomes the empty string, which is neither "synced" nor
        // "local", so such an entry counts as open.
        const std::string text = status != entry.end() && status->is_string() ? status->get<std::string>() : "";
        if (text != "synced" && text != "local") return true;
        // Takes a real boolean true and nothing looser: a missing key, null, 1 or "true" is not
        // pending.
        auto pending = [&](const char* key) {
            auto it = entry.find(key);
            return it != entry.end() && it->is_boolean() && it->get<bool>();
        };
        if (pending("paymentPending") || pending("cancellationPending")) return true;
    }
    return false;
}

// Whether any readable body of the table passes the test.
template <class Test>
bool any_body(Store& store, const char* table, Test test) {
    if (!store.has_table(table)) return false;
    auto q = store.db.prepare("SELECT body FROM " + sql::quoted_identifier(table) + " ORDER BY rowid");
    while (q.step()) {
        const Json entry = q.type(0) == SQLITE_TEXT ? json::parse_or_null(q.text(0)) : Json(nullptr);
        if (entry.is_object() && test(entry)) return true;
    }
    return false;
}

bool sync_pending(const Json& entry) { return json::member(entry, "syncStatus") == "pending"; }

// The lambda keeps the bare table pointer, so the name must outlive the check. The callers pass
// string literals, which do.
store_checks::Check in_pending_state(const char* label, const char* table) {
    return {label, [table](Store& store) { return store_checks::row_in_state(store, table, {"pending"}); }};
}

store_checks::Check pending_or_conflict(const char* table) {
    return {kDeviceOperations,
            [table](Store& store) { return store_checks::row_in_state(store, table, {"pending", "conflict"}); }};
}

}  // namespace

store_checks::Check open_refunds_blocker() {
    return {"връщания", [](Store& store) { return open_entry(store, kRefundTable); }};
}

store_checks::Check open_decisions_blocker() {
    return {"решения по заявления", [](Store& store) { return open_entry(store, "return_decisions"); }};
}

store_checks::Check archive_operations_blocker() { return pending_or_conflict("request_archive_operations"); }
store_checks::Check transfer_retirements_blocker() { return pending_or_conflict("transfer_retirements"); }
store_checks::Check attempt_retirements_blocker() { return pending_or_conflict("refund_attempt_retirements"); }

store_checks::Check attempt_retirements_pending() {
    return in_pending_state("оттегляния на опити за връщане", "refund_attempt_retirements");
}
store_checks::Check archive_operations_pending() {
    return in_pending_state("архивиране на заявления", "request_archive_operations");
}
store_checks::Check transfer_retirements_pending() {
    return in_pending_state("оттегляния на прехвърляния", "transfer_retirements");
}

store_checks::Check decisions_pending() {
    return {"решения по заявления",
            [](Store& store) { return any_body(store, "return_decisions", sync_pending); }};
}

store_checks::Check refunds_pending() {
    return {"връщания", [](Store& store) {
                return any_body(store, "reserve_refunds", [](const Json& entry) {
                    // Closing wins over the other fields: a record with syncStatus "pending" and
                    // processClosedAt set is not pending, so this test has to stay first.
                    if (entry.contains("processClosedAt")) return false;
                    // A payout in conflict or already reviewed no longer counts as waiting, yet
                    // the same record still counts through its syncStatus or a pending
                    // cancellation.
                    const bool payout = json::flag(entry, "paymentPending") && !json::flag(entry, "paymentConflict") &&
                                        !json::flag(entry, "paymentReviewedAt");
                    return sync_pending(entry) || payout || json::flag(entry, "cancellationPending");
                });
            }};
}

}  // namespace mealtix::refund_queues
