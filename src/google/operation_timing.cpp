/*
 * Keeps one timing row per operation key, with times stored as seconds and handed out as
 * milliseconds. record reads the store's clock, then creates the table if needed and writes the
 * row in one atomic_write; read only looks, and answers with nulls when the table or the row is
 * absent.
 */
#include "google/operation_timing.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include "ledger/store.hpp"

namespace mealtix::operation_timing {

namespace {

double epoch_seconds(const clock::TimePoint t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

Json milliseconds(const sql::Statement& q, int column) {
    if (q.is_null(column)) return nullptr;
    // Rounds to the nearest millisecond: 1.234567 seconds gives 1235, not 1234.
    return static_cast<std::int64_t>(std::llround(q.real(column) * 1000));
}

}  // namespace

void record(Store& store, const std::string& key, const std::string& stage, bool attempt) {
    const double now = epoch_seconds(store.now());
    // Without an attempt this is null, and the coalesce below then keeps the stored time.
    const std::optional<double> last_attempt = attempt ? std::optional<double>(now) : std::nullopt;
    store.atomic_write([&] {
        store.db.exec(
            "CREATE TABLE IF NOT EXISTS operation_timings (id TEXT PRIMARY KEY, started REAL NOT NULL, "
            "last_attempt REAL, stage TEXT NOT NULL)");
        // On conflict, started is left out of the update, so the first moment stays.
        store.db.run(
            "INSERT INTO operation_timings(id, started, last_attempt, stage) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(id) DO UPDATE SET stage = excluded.stage, "
            "last_attempt = coalesce(excluded.last_attempt, last_attempt)",
            key, now, last_attempt, stage);
    });
}

Json read(Store& store, const std::string& key) {
    Json out = Json::object();
    out["startedAtMs"] = nullptr;
    out["lastAttemptAtMs"] = nullptr;
    if (!store.has_table("operation_timings")) return out;
    auto q = store.db.prepare("SELECT started, last_attempt, stage FROM operation_timings WHERE id = ?");
    q.bind(1, key);
    if (!q.step()) return out;
    out["startedAtMs"] = milliseconds(q, 0);
    out["lastAttemptAtMs"] = milliseconds(q, 1);
    out["confirmedStage"] = q.text(2);
    return out;
}

}  // namespace mealtix::operation_timing
