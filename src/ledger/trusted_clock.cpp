/*
 * Keeps the latest accepted instant and its Sofia date in a single database row.
 * observe_google_time filters the incoming JSON value first, then creates the table if needed,
 * compares and writes, all within one atomic_write. The comparison reads the row through
 * confirmed, which also works before the table exists and then returns nullopt.
 */
#include "ledger/trusted_clock.hpp"

#include "core/text.hpp"
#include "ledger/store.hpp"

namespace mealtix::trusted_clock {

namespace {

// CHECK (id = 1) together with the primary key limits the table to one row, which the INSERT OR
// REPLACE below relies on.
void ensure_table(Store& store) {
    if (store.has_table("records_week_clock")) return;
    store.db.exec(
        "CREATE TABLE IF NOT EXISTS records_week_clock (id INTEGER PRIMARY KEY CHECK (id = 1), "
        "confirmed_at TEXT NOT NULL, sofia_date TEXT NOT NULL)");
}

// The day is cut after the shift to Sofia time: 22:30 UTC on 31 December is 00:30 there, so the
// date is 1 January.
std::string sofia_date(clock::TimePoint t) {
    return clock::format_date(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(clock::to_sofia(t))});
}

}  // namespace

std::optional<Confirmed> confirmed(Store& store) {
    if (!store.has_table("records_week_clock")) return std::nullopt;
    auto q = store.db.prepare("SELECT confirmed_at, sofia_date FROM records_week_clock WHERE id = 1");
    if (!q.step()) return std::nullopt;
    const auto read = clock::parse_iso(q.text(0));
    Confirmed c;
    // A row written here always carries an offset; anything else counts as the epoch so
    // that the next valid time replaces it.
    c.instant = read && read->offset ? read->instant() : clock::TimePoint{};
    c.sofia_date = q.text(1);
    return c;
}

void observe_google_time(Store& store, const Json& value) {
    if (!value.is_string()) return;
    const std::string& text = value.get_ref<const std::string&>();
    // The length is tested before parsing, so an overlong text never reaches parse_iso.
    if (text::length(text) > 64) return;
    const auto read = clock::parse_iso(text);
    if (!read || !read->offset) return;
    const clock::TimePoint instant = read->instant();
    store.atomic_write([&] {
        ensure_table(store);
        const auto stored = confirmed(store);
        // An equal instant is dropped too, so repeating a snapshot writes nothing. The return
        // leaves the lambda, not the outer function.
        if (stored && instant <= stored->instant) return;
        store.db.run("INSERT OR REPLACE INTO records_week_clock(id, confirmed_at, sofia_date) VALUES (1, ?, ?)",
                     clock::utc_stamp(instant), sofia_date(instant));
    });
}

}  // namespace mealtix::trusted_clock
