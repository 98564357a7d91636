/*
 * Delivers the rows of a configured table one by one. drain first collects the rowids of the due
 * rows, then loads each row again, sends it outside a write transaction and stores either the
 * receipt's or the failure's changes through write. The state filter is built in one place and
 * used both for collecting and for reloading, so a row that left its due state in between is
 * skipped. Table and column names are quoted into the SQL, while values are bound.
 */
#include "google/outbound_queue.hpp"

#include <sqlite3.h>

#include <optional>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "ledger/store.hpp"

namespace mealtix::outbound_queue {

namespace {

// " WHERE state IN (?, ?)" with its values, or nothing when every row counts.
struct Filter {
    std::string sql;
    std::vector<std::string> values;
    // Binds the states from index from onwards and returns the next free index.
    int bind(sql::Statement& q, int from) const {
        for (const auto& v : values) q.bind(from++, v);
        return from;
    }
};

Filter state_filter(const Queue& queue, const char* joiner) {
    // Without a state column the filter is empty text with no values, so binding it does nothing.
    if (queue.state_column.empty()) return {};
    Filter f;
    f.sql = std::string(joiner) + sql::quoted_identifier(queue.state_column) + " IN (";
    // Two states give "IN (?, ?)"; an empty list gives "IN ()", which SQLite accepts and which
    // matches no row.
    for (std::size_t i = 0; i < queue.states.size(); ++i) f.sql += i ? ", ?" : "?";
    f.sql += ")";
    f.values = queue.states;
    return f;
}

Json column_value(const sql::Statement& q, int i) {
    switch (q.type(i)) {
        case SQLITE_NULL:
            return nullptr;
        case SQLITE_INTEGER:
            return q.integer(i);
        case SQLITE_FLOAT:
            return q.real(i);
        default:
            return q.blob(i);
    }
}

// The row as it is now, when it is still in a due state.
std::optional<Row> load(Store& store, const Queue& queue, std::int64_t rowid) {
    std::string columns;
    for (const auto& c : queue.columns) columns += ", " + sql::quoted_identifier(c);
    const Filter filter = state_filter(queue, " AND ");
    // rowid is result column 0, so the queue's column i is read at i + 1. The rowid takes the
    // first parameter and the states follow from the second.
    auto q = store.db.prepare("SELECT rowid" + columns + " FROM " + sql::quoted_identifier(queue.table) +
                              " WHERE rowid = ?" + filter.sql);
    q.bind(1, rowid);
    filter.bind(q, 2);
    if (!q.step()) return std::nullopt;
    Row row;
    row.rowid = q.integer(0);
    for (std::size_t i = 0; i < queue.columns.size(); ++i)
        row.columns[queue.columns[i]] = column_value(q, static_cast<int>(i) + 1);
    return row;
}

void bind_value(sql::Statement& q, int index, const Json& value) {
    // A string is bound as it is; passing it through json::storage would store it with its quotes.
    // Integers are tested before other numbers so that they don't become reals.
    if (value.is_null()) q.bind(index, nullptr);
    else if (value.is_string()) q.bind(index, value.get_ref<const std::string&>());
    else if (value.is_boolean()) q.bind(index, value.get<bool>());
    else if (value.is_number_integer()) q.bind(index, value.get<std::int64_t>());
    else if (value.is_number()) q.bind(index, value.get<double>());
    else q.bind(index, json::storage(value));
}

void write(Store& store, const Queue& queue, std::int64_t rowid, const Changes& changes) {
    if (changes.empty()) return;
    std::string sets;
    for (const auto& [column, value] : changes) sets += (sets.empty() ? "" : ", ") + sql::quoted_identifier(column) + " = ?";
    store.atomic_write([&] {
        auto q = store.db.prepare("UPDATE " + sql::quoted_identifier(queue.table) + " SET " + sets +
                                  " WHERE rowid = ?");
        int i = 1;
        // Values are bound in the order their columns were listed in sets, and the rowid takes the
        // index after the last one.
        for (const auto& change : changes) bind_value(q, i++, change.second);
        q.bind(i, rowid);
        q.run();
    });
}

}  // namespace

std::string Row::text(const char* column) const {
    // The column must be one the queue lists, otherwise at throws.
    const Json& value = columns.at(column);
    return value.is_string() ? value.get<std::string>() : value.is_null() ? "" : json::storage(value);
}

Json Row::parsed(const char* column) const { return json::parse_or_null(text(column)); }

Outcome drain(Store& store, const Queue& queue) {
    if (!queue.send || !queue.receipt || !queue.failure)
        throw std::logic_error("an outbound queue needs its send, receipt and failure");
    Outcome outcome;
    if (!store.has_table(queue.table)) return outcome;

    // The list is complete and its statement closed before the first send, so no read stays open
    // during network calls and rows added meanwhile are left out.
    std::vector<std::int64_t> due;
    {
        const Filter filter = state_filter(queue, " WHERE ");
        auto q = store.db.prepare("SELECT rowid FROM " + sql::quoted_identifier(queue.table) + filter.sql +
                                  " ORDER BY rowid");
        filter.bind(q, 1);
        while (q.step()) due.push_back(q.integer(0));
    }

    for (const std::int64_t rowid : due) {
        // Read again: a request may have closed the row while earlier rows were sent.
        const std::optional<Row> row = load(store, queue, rowid);
        if (!row || (queue.due && !queue.due(store, *row))) continue;
        // Outside the try block: an error here ends the pass and is not written on the row.
        if (queue.before_send) store.atomic_write([&] { queue.before_send(store, *row); });
        try {
            // Its error is not a RuleError, so it leaves drain and stops the row before it is
            // sent.
            sql::assert_no_write_transaction();
            const Json reply = queue.send(store, *row);
            // receipt runs before write opens its transaction, so a refused reply changes nothing
            // and goes to the catch below.
            write(store, queue, rowid, queue.receipt(*row, reply));
            ++outcome.sent;
        } catch (const RuleError& e) {
            write(store, queue, rowid, queue.failure(*row, e.what()));
            ++outcome.failed;
            // Stop leaves the later rows untouched for another pass, which keeps a failed row from
            // being overtaken.
            if (queue.after_failure == AfterFailure::Stop) break;
        }
    }
    return outcome;
}

}  // namespace mealtix::outbound_queue
