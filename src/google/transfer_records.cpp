/*
 * Reads a sale's transfer row and audit events, and condenses the record and events into one
 * digest. Callers pass the result of sale_history() to sale_signature(), so a new event changes
 * the digest even when the sale does not.
 */
#include "google/transfer_records.hpp"

#include "core/crypto.hpp"
#include "core/sqlite.hpp"
#include "ledger/store.hpp"

namespace mealtix::reserve {

std::optional<std::string> transfer_state(Store& store, const std::string& sale_id) {
    // A ledger without the table has no transfers; preparing the query would fail there.
    if (!store.has_table("reserve_transfers")) return std::nullopt;
    auto q = store.db.prepare("SELECT state FROM reserve_transfers WHERE sale_id = ?");
    q.bind(1, sale_id);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

std::optional<StoredTransfer> stored_transfer(Store& store, const std::string& sale_id) {
    if (!store.has_table("reserve_transfers")) return std::nullopt;
    auto q = store.db.prepare("SELECT state, payload FROM reserve_transfers WHERE sale_id = ?");
    q.bind(1, sale_id);
    if (!q.step()) return std::nullopt;
    return StoredTransfer{q.text(0), q.text(1)};
}

Json sale_history(Store& store, const std::string& sale_id) {
    Json out = Json::array();
    auto q = store.db.prepare(
        "SELECT id, at, employee, kind, target, before, after FROM events WHERE target = ? "
        "ORDER BY at, rowid");
    q.bind(1, sale_id);
    while (q.step()) {
        Json e = Json::object();
        // Values are read as text, but NULL stays null, so an absent "before" and an empty one
        // give different signatures.
        for (int i = 0; i < q.columns(); ++i) e[q.name(i)] = q.is_null(i) ? Json(nullptr) : Json(q.text(i));
        out.push_back(std::move(e));
    }
    return out;
}

std::string sale_signature(const Json& sale, const Json& history) {
    Json pair = Json::array();
    pair.push_back(sale);
    pair.push_back(history);
    // Sorted output makes the digest independent of key order; a sale without events is hashed
    // with an empty array.
    return crypto::sha256_hex(json::sorted(pair));
}

}  // namespace mealtix::reserve
