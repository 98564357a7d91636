/*
 * Answers whether a queue table has a row in, or outside, given states, and turns a list of such
 * checks into the labels of those that hold. Both row tests share one query builder and differ
 * only in its WHERE clause.
 */
#include "ledger/store_checks.hpp"

#include "core/sqlite.hpp"
#include "ledger/store.hpp"

namespace mealtix::store_checks {

namespace {

bool state_row(Store& store, std::string_view table, std::initializer_list<const char*> states, bool outside) {
    // A table that does not exist answers false in both directions, also for the outside test.
    if (!store.has_table(table)) return false;
    std::string list;
    for (std::size_t i = 0; i < states.size(); ++i) list += i ? ", ?" : "?";
    // Two states give "?, ?": the values are bound and only the quoted table name is spliced in.
    // NULL NOT IN (...) is not true in SQL, so a row without a state needs its own test.
    auto q = store.db.prepare("SELECT 1 FROM " + sql::quoted_identifier(table) + " WHERE " +
                              (outside ? "state IS NULL OR state NOT IN (" : "state IN (") + list + ") LIMIT 1");
    int i = 1;
    for (const char* s : states) q.bind(i++, s);
    return q.step();
}

}  // namespace

Json labels(const Checks& checks, Store& store) {
    Json out = Json::array();
    for (const auto& check : checks)
        if (check.holds(store)) out.push_back(check.label);
    return out;
}

bool row_in_state(Store& store, std::string_view table, std::initializer_list<const char*> states) {
    return state_row(store, table, states, false);
}

bool row_outside_states(Store& store, std::string_view table, std::initializer_list<const char*> states) {
    return state_row(store, table, states, true);
}

}  // namespace mealtix::store_checks
