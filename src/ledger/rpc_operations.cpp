/*
 * Keeps one row per completed call in rpc_operations, keyed by the call's identifier. find() gives
 * back the method, payload and result that record() stored, so a caller can compare a repeated
 * call with the first.
 */
#include "ledger/rpc_operations.hpp"

#include "core/sqlite.hpp"
#include "ledger/store.hpp"

namespace mealtix::rpc_operations {

void create_table(Store& store) {
    store.db.exec(
        "CREATE TABLE IF NOT EXISTS rpc_operations (id TEXT PRIMARY KEY, method TEXT NOT NULL, "
        "payload TEXT NOT NULL, result TEXT NOT NULL)");
}

std::optional<Stored> find(Store& store, const std::string& id) {
    if (!store.has_table("rpc_operations")) return std::nullopt;
    auto q = store.db.prepare("SELECT method, payload, result FROM rpc_operations WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return Stored{q.text(0), q.text(1), q.text(2)};
}

void record(Store& store, const std::string& id, const std::string& method, const std::string& payload,
            const Json& result) {
    // A plain INSERT: an id already stored violates the primary key instead of replacing the
    // earlier result.
    store.db.run("INSERT INTO rpc_operations(id, method, payload, result) VALUES (?, ?, ?, ?)", id, method, payload,
                 json::storage(result));
}

}  // namespace mealtix::rpc_operations
