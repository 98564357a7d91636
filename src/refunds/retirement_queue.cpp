/*
 * Keeps operations in a SQLite table named by the caller and carries each one from pending to a
 * settled or reviewed state. insert() adds the row, drain() sends it and stores the reply through
 * settle(), and review() acknowledges an outcome that needs a person. The reading functions treat
 * a missing table as empty, but insert() does not, so initialize() has to come first.
 */
#include "refunds/retirement_queue.hpp"

#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "google/google_cache.hpp"
#include "google/outbound_queue.hpp"
#include "google/received_values.hpp"
#include "ledger/store.hpp"

namespace mealtix::retirement_queue {

namespace {

// SQLite cannot bind a table name as a parameter, so the name is quoted and joined into the SQL,
// while row values are bound.
std::string q(const char* table) { return sql::quoted_identifier(table); }

// Columns are read by position: a query passed here must select id, body, state, receipt in that
// order.
Row read_row(sql::Statement& s) {
    Row row;
    row.id = s.text(0);
    row.body = json::parse_or_null(s.text(1));
    row.state = s.text(2);
    row.receipt = s.text(3).empty() ? Json(nullptr) : json::parse_or_null(s.text(3));
    return row;
}

}  // namespace

void initialize(Store& store, const char* table) {
    if (store.has_table(table)) return;
    store.atomic_write([&] {
        store.db.exec("CREATE TABLE IF NOT EXISTS " + q(table) +
                      " (id TEXT PRIMARY KEY, body TEXT NOT NULL, state TEXT NOT NULL, receipt TEXT NOT NULL)");
    });
}

std::optional<Row> find(Store& store, const char* table, const std::string& id) {
    if (!store.has_table(table)) return std::nullopt;
    auto s = store.db.prepare("SELECT id, body, state, receipt FROM " + q(table) + " WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_row(s);
}

std::vector<Row> all(Store& store, const char* table) {
    std::vector<Row> out;
    if (!store.has_table(table)) return out;
    auto s = store.db.prepare("SELECT id, body, state, receipt FROM " + q(table) + " ORDER BY rowid");
    while (s.step()) {
        Row row = read_row(s);
        // A row whose body does not parse to an object is skipped, so rows() lacks it too, while
        // find() still returns it.
        if (row.body.is_object()) out.push_back(std::move(row));
    }
    return out;
}

Json rows(Store& store, const char* table) {
    Json out = Json::array();
    for (const Row& row : all(store, table))
        out.push_back(Json{{"id", row.id}, {"body", row.body}, {"state", row.state}, {"receipt", row.receipt}});
    return out;
}

bool any_pending(Store& store, const char* table) {
    if (!store.has_table(table)) return false;
    auto s = store.db.prepare("SELECT 1 FROM " + q(table) + " WHERE state = 'pending' LIMIT 1");
    return s.step();
}

void insert(Store& store, const char* table, const std::string& id, const Json& body) {
    store.db.run("INSERT INTO " + q(table) + "(id, body, state, receipt) VALUES (?, ?, 'pending', '')", id,
                 json::sorted(body));
}

void settle(Store& store, const char* table, const std::string& id, const Json& receipt) {
    // The new state is the reply's own text, which is why drain() runs delivery.check before
    // calling this.
    store.db.run("UPDATE " + q(table) + " SET state = ?, receipt = ? WHERE id = ?", json::text_of(receipt, "state"),
                 json::storage(receipt), id);
}

bool filled_within(const Json& value, std::size_t max) {
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    // Blankness is judged on the stripped text but length on the text as given, so surrounding
    // spaces count towards max.
    return !text::strip(s).empty() && text::length(s) <= max;
}

bool operation_id(const Json& value) {
    return value.is_string() && text::is_identifier(value.get_ref<const std::string&>(), 10, 120);
}

bool feature_on(Store& store, const char* version) {
    // Without a cached snapshot the feature counts as off.
    const auto snapshot = google_cache::snapshot_without_sales(store);
    return snapshot && received::is_one(json::member(*snapshot, version));
}

void drain(Store& store, const char* table, const Delivery& delivery) {
    outbound_queue::Queue queue;
    queue.table = table;
    queue.columns = {"id"};
    queue.state_column = "state";
    queue.states = {"pending"};
    // Each row is read whole when it is due; the helper only orders and guards the calls.
    queue.send = [&](Store& s, const outbound_queue::Row& r) {
        const auto row = find(s, table, r.text("id"));
        // An unreadable pending body is not skipped as in all(): it raises an error, and the pass
        // ends at this row.
        if (!row || !row->body.is_object()) throw RuleError("Невалиден запис на операцията.");
        return delivery.send(s, *row);
    };
    queue.receipt = [&](const outbound_queue::Row& r, const Json& reply) {
        // The gateway call ran outside this transaction, so the row is read again inside it. The
        // check, the closing of the target and the new state stand or fall together: if close
        // throws, the row is still pending.
        store.atomic_write([&] {
            const auto row = find(store, table, r.text("id"));
            // A review or another pass may have settled it meanwhile.
            if (!row || row->state != "pending") return;
            delivery.check(*row, reply);
            if (json::text_of(reply, "state") == "retired") delivery.close(store, *row, reply);
            settle(store, table, row->id, reply);
        });
        // settle() has already written the row, so the helper is given no changes to make.
        return outbound_queue::Changes{};
    };
    queue.failure = [](const outbound_queue::Row&, const std::string&) { return outbound_queue::Changes{}; };
    queue.after_failure = outbound_queue::AfterFailure::Stop;
    outbound_queue::drain(store, queue);
}

Json review(Store& store, const char* table, const std::string& id, const Json& op, const Json& note,
            const Review& how) {
    if (!filled_within(op, 120) || !filled_within(note, 1000)) throw RuleError("Задай служител и бележка.");
    return store.atomic_write([&] {
        const auto row = find(store, table, id);
        if (!row || (row->state != "applied" && row->state != "conflict")) throw RuleError(how.not_settled);
        // The state column alone is not enough: the stored receipt must name this operation and
        // carry the same state.
        if (json::text_of(row->receipt, "operationId") != id || json::text_of(row->receipt, "state") != row->state)
            throw RuleError("Липсва потвърждение.");
        // "reviewed" is neither of the two states accepted above, so a second review of the same
        // id is refused and logs nothing.
        store.db.run("UPDATE " + q(table) + " SET state = 'reviewed' WHERE id = ?", id);
        how.log(store, *row, op.get<std::string>(), note.get<std::string>());
        return Json{{"ok", true}};
    });
}

}  // namespace mealtix::retirement_queue
