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
    if (!store.has_table(table)) return false;
    auto q = store.db.prepare("SELECT body FROM " + sql::quoted_identifier(table));
    while (q.step()) {
        const Json entry = q.type(0) == SQLITE_TEXT ? json::parse_or_null(q.text(0)) : Json(nullptr);
        if (!entry.is_object()) return true;
        const auto status = entry.find("syncStatus");
        const std::string text = status != entry.end() && status->is_string() ? status->get<std::string>() : "";
        if (text != "synced" && text != "local") return true;
        auto pending = [&](const char* key) {
            auto it = entry.find(key);
            return it != entry.end() && it->is_boolean() && it->get<bool>();
        };
        if (pending("paymentPending") || pending("cancellationPending")) return true;
    }
    return false;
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

}  // namespace mealtix::refund_queues
