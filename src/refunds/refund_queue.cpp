/*
 * Stores refund records as JSON bodies in one SQLite table keyed by request id. Every lookup by id
 * goes through read; open_record then hides closed records, while stored_record hands them out
 * too. Reading never creates the table: a missing one simply holds no refunds, and save makes it
 * before writing. A body that does not parse to an object is passed over as if its row were
 * absent.
 */
#include "refunds/refund_queue.hpp"

#include "core/sqlite.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_queues.hpp"

namespace mealtix::refund_queue {

namespace {

// A null processClosedAt counts the same as a missing one, so such a record is still open.
bool closed(const Json& record) {
    const auto it = record.find("processClosedAt");
    return it != record.end() && !it->is_null();
}

std::optional<Json> read(Store& store, const std::string& request_id) {
    if (!store.has_table(refund_queues::kRefundTable)) return std::nullopt;
    auto q = store.db.prepare("SELECT body FROM reserve_refunds WHERE id = ?");
    q.bind(1, request_id);
    if (!q.step()) return std::nullopt;
    Json record = json::parse_or_null(q.text(0));
    if (!record.is_object()) return std::nullopt;
    return record;
}

}  // namespace

void ensure_table(Store& store) {
    if (store.has_table(refund_queues::kRefundTable)) return;
    store.atomic_write(
        [&] { store.db.exec("CREATE TABLE IF NOT EXISTS reserve_refunds (id TEXT PRIMARY KEY, body TEXT NOT NULL)"); });
}

Json refunds(Store& store) {
    Json out = Json::array();
    if (!store.has_table(refund_queues::kRefundTable)) return out;
    auto q = store.db.prepare("SELECT body FROM reserve_refunds ORDER BY rowid");
    while (q.step()) {
        Json record = json::parse_or_null(q.text(0));
        if (!record.is_object() || closed(record)) continue;
        out.push_back(std::move(record));
    }
    return out;
}

std::optional<Json> open_record(Store& store, const std::string& request_id) {
    auto record = read(store, request_id);
    if (record && closed(*record)) return std::nullopt;
    return record;
}

std::optional<Json> stored_record(Store& store, const std::string& request_id) { return read(store, request_id); }

void save(Store& store, const Json& record) {
    ensure_table(store);
    // The row key comes from the body's own requestId, so a changed requestId writes another row
    // instead of renaming the old one.
    const std::string id = json::text_of(record, "requestId");
    // An update keeps the row's place in table order, which the drain follows.
    store.atomic_write([&] {
        store.db.run("INSERT INTO reserve_refunds(id, body) VALUES (?, ?) "
                     "ON CONFLICT(id) DO UPDATE SET body = excluded.body",
                     id, json::storage(record));
    });
}

}  // namespace mealtix::refund_queue
