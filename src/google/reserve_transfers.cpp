#include "google/reserve_transfers.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "ledger/rpc_operations.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::reserve {

namespace {

using json::text_of;

constexpr std::size_t kMaxJobLength = 45000;

bool automatic(Store& store) { return store.config().value("autoGoogleSales", Json(false)) == true; }

// A read-only Google copy; any truthy flag counts.
bool read_only(const Json& sale) {
    if (!sale.contains("readOnly")) return false;
    const Json& v = sale["readOnly"];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Letters, digits, "_" and "-", between min and max characters.
bool operation_id(const Json& v, std::size_t min, std::size_t max) {
    if (!v.is_string()) return false;
    return text::is_identifier(v.get_ref<const std::string&>(), min, max);
}

bool filled(const Json& v) { return v.is_string() && !text::strip(v.get<std::string>()).empty(); }

// The stored result of a completed RPC mutation with this identifier.
std::optional<Json> rpc_result(Store& store, const std::string& id) {
    const auto stored = rpc_operations::find(store, id);
    if (!stored) return std::nullopt;
    return json::parse_or_null(stored->result);
}

Json answer(const std::string& sale_id, const char* state) {
    Json out = Json::object();
    out["ok"] = true;
    out["saleId"] = sale_id;
    out["state"] = state;
    return out;
}

Json complete(const std::string& sale_id, const Json& result) {
    Json out = answer(sale_id, "complete");
    out["result"] = result;
    return out;
}

// Stores a withdrawal; true when it is new. The same text again is accepted as a repeat.
bool store_retired(Store& store, const std::string& id, const Json& data, const char* conflict) {
    const std::string payload = json::sorted(data);
    auto q = store.db.prepare("SELECT payload FROM retired_monthly WHERE id = ?");
    q.bind(1, id);
    if (q.step()) {
        if (q.text(0) != payload) throw RuleError(conflict);
        return false;
    }
    store.db.run("INSERT INTO retired_monthly(id, payload) VALUES (?, ?)", id, payload);
    return true;
}

// Builds the job, checks its size and inserts the pending row with its audit event.
void enqueue(Store& store, const Json& sale, const Json& history, const std::string& signature,
             const std::string& op) {
    const Json config = store.config();
    Json job = Json::object();
    job["action"] = "importReserve";
    job["batchId"] = uid();
    job["device"] = config.value("device", Json(""));
    job["events"] = history;
    job["operator"] = op;
    job["reviewedSignature"] = signature;
    job["sale"] = sale;
    job["tillName"] = config.contains("tillName") && config["tillName"].is_string() ? config["tillName"]
                                                                                  : Json("");
    const std::string payload = json::sorted(job);
    if (text::length(payload) > kMaxJobLength)
        throw RuleError("Историята е твърде голяма за безопасен обмен. Нужно е отделно сверяване.");
    const std::string id = "mac_" + crypto::sha256_hex(payload);
    const std::string sale_id = text_of(sale, "id");
    store.db.run(
        "INSERT INTO reserve_transfers(id, sale_id, payload, state, error, receipt) "
        "VALUES (?, ?, ?, 'pending', '', '')",
        id, sale_id, payload);
    Json after = Json::object();
    after["operationId"] = id;
    after["operator"] = op;
    store.log("reserve-transfer-approved", sale_id, nullptr, after, op);
}

}  // namespace

void ensure_tables(Store& store) {
    if (store.has_table("reserve_transfers") && store.has_table("retired_monthly")) return;
    store.atomic_write([&] {
        store.db.exec(
            "CREATE TABLE IF NOT EXISTS reserve_transfers (id TEXT PRIMARY KEY, sale_id TEXT UNIQUE NOT "
            "NULL, payload TEXT NOT NULL, state TEXT NOT NULL, error TEXT NOT NULL, receipt TEXT NOT NULL)");
        store.db.exec("CREATE TABLE IF NOT EXISTS retired_monthly (id TEXT PRIMARY KEY, payload TEXT NOT NULL)");
    });
}

void queue_new(Store& store, const Json& sale) {
    if (!automatic(store)) return;
    if (!store.db.in_transaction())
        throw std::logic_error("queue_new must run inside the transaction that creates the sale");
    if (!sale.is_object() || read_only(sale)) return;
    if (text_of(sale, "source") != text_of(store.config(), "device")) return;
    const std::string sale_id = text_of(sale, "id");
    if (sale_id.empty()) return;
    ensure_tables(store);
    if (transfer_state(store, sale_id)) return;
    const Json history = sale_history(store, sale_id);
    enqueue(store, sale, history, sale_signature(sale, history),
            text::strip(text_of(sale, "employee")));
}

Json save_and_queue(Store& store, const Json& data) {
    if (!data.is_object()) throw InputError("Невалидни данни за продажба.");
    return store.atomic_write([&] {
        auto named = [&](const char* key) -> std::string {
            return data.contains(key) && data[key].is_string() ? data[key].get<std::string>() : std::string();
        };
        const bool has_id = data.contains("id") && !data["id"].is_null() &&
                            !(data["id"].is_string() && data["id"].get<std::string>().empty());
        const std::string new_id = named("newId");
        const bool creating = !has_id && (new_id.empty() || sales::find(store, new_id).is_null());
        Json sale = sales::save_sale(store, data);
        if (creating) queue_new(store, sale);
        return sale;
    });
}

Json transfers(Store& store) {
    Json out = Json::array();
    if (!store.has_table("reserve_transfers")) return out;
    auto q = store.db.prepare(
        "SELECT id, sale_id, payload, state, error, receipt FROM reserve_transfers ORDER BY rowid");
    while (q.step()) {
        Json row = Json::object();
        for (int i = 0; i < q.columns(); ++i) row[q.name(i)] = q.text(i);
        out.push_back(std::move(row));
    }
    return out;
}

store_checks::Check unconfirmed_sales_blocker() {
    return {"местни покупки без потвърдено прехвърляне", [](Store& store) {
                const bool transfers = store.has_table("reserve_transfers");
                auto q = store.db.prepare("SELECT id, body FROM sales");
                while (q.step()) {
                    const Json sale = q.type(1) == SQLITE_TEXT ? json::parse_or_null(q.text(1)) : Json(nullptr);
                    const Json source = sale.is_object() ? sale.value("source", Json()) : Json();
                    if (source == "google-csv" || source == "google-snapshot") continue;
                    if (!transfers) return true;
                    const auto state = transfer_state(store, q.text(0));
                    if (!state || (*state != "synced" && *state != "retired")) return true;
                }
                return false;
            }};
}

store_checks::Check open_transfers_blocker() {
    return {"прехвърляния", [](Store& store) {
                return store_checks::row_in_state(store, "reserve_transfers", {"pending", "applied", "conflict"});
            }};
}

std::optional<std::string> transfer_state(Store& store, const std::string& sale_id) {
    if (!store.has_table("reserve_transfers")) return std::nullopt;
    auto q = store.db.prepare("SELECT state FROM reserve_transfers WHERE sale_id = ?");
    q.bind(1, sale_id);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

std::map<std::string, std::string> transfer_states(Store& store, const std::set<std::string>& sale_ids) {
    std::map<std::string, std::string> out;
    if (sale_ids.empty() || !store.has_table("reserve_transfers")) return out;
    auto q = store.db.prepare("SELECT state FROM reserve_transfers WHERE sale_id = ?");
    for (const std::string& id : sale_ids) {
        q.reset();
        q.bind(1, id);
        if (q.step()) out[id] = q.text(0);
    }
    return out;
}

Json sync_status(Store& store, bool connection_enabled, bool syncing) {
    // Counted by SQLite: the status is polled all day and the payloads stay unread.
    std::int64_t pending = 0, synced = 0, conflict = 0;
    std::string error;
    if (store.has_table("reserve_transfers")) {
        auto q = store.db.prepare("SELECT state, count(*) FROM reserve_transfers GROUP BY state");
        while (q.step()) {
            const std::string state = q.text(0);
            if (state == "pending") pending = q.integer(1);
            if (state == "synced") synced = q.integer(1);
            if (state == "conflict") conflict = q.integer(1);
        }
        auto first = store.db.prepare("SELECT error FROM reserve_transfers WHERE state = 'pending' AND error <> '' ORDER BY rowid LIMIT 1");
        if (first.step()) error = first.text(0);
    }
    Json out = Json::object();
    out["automatic"] = automatic(store);
    out["connectionEnabled"] = connection_enabled;
    out["pending"] = pending;
    out["synced"] = synced;
    out["conflict"] = conflict;
    out["error"] = error;
    out["syncing"] = syncing;
    return out;
}

bool any_pending(Store& store) {
    if (!store.has_table("reserve_transfers")) return false;
    auto q = store.db.prepare("SELECT 1 FROM reserve_transfers WHERE state = 'pending' LIMIT 1");
    return q.step();
}

Json sale_history(Store& store, const std::string& sale_id) {
    Json out = Json::array();
    auto q = store.db.prepare(
        "SELECT id, at, employee, kind, target, before, after FROM events WHERE target = ? "
        "ORDER BY at, rowid");
    q.bind(1, sale_id);
    while (q.step()) {
        Json e = Json::object();
        for (int i = 0; i < q.columns(); ++i) e[q.name(i)] = q.is_null(i) ? Json(nullptr) : Json(q.text(i));
        out.push_back(std::move(e));
    }
    return out;
}

std::string sale_signature(const Json& sale, const Json& history) {
    Json pair = Json::array();
    pair.push_back(sale);
    pair.push_back(history);
    return crypto::sha256_hex(json::sorted(pair));
}

Json retire_monthly(Store& store, const Json& data) {
    if (!data.is_object() || data.contains("operation") || data.contains("targetSaleId"))
        throw RuleError("Отказът е само за нова незаписана покупка.");
    if (!operation_id(data.value("saleId", Json()), 10, 80) || !filled(data.value("operatorName", Json())))
        throw RuleError("Невалидна покупка за поправка");
    const std::string sale_id = data["saleId"].get<std::string>();
    return store.atomic_write([&] {
        if (auto result = rpc_result(store, sale_id)) return complete(sale_id, *result);
        for (const Json& sale : store.sales())
            if (text_of(sale, "id") == sale_id || text_of(sale, "monthlyId") == sale_id)
                return answer(sale_id, "accepted");
        ensure_tables(store);
        store_retired(store, sale_id, data, "Повторен номер с различни данни");
        return answer(sale_id, "retired");
    });
}

void assert_monthly_live(Store& store, const Json& data) {
    const std::string sale_id = text_of(data, "saleId");
    if (sale_id.empty() || !store.has_table("retired_monthly")) return;
    auto q = store.db.prepare("SELECT 1 FROM retired_monthly WHERE id = ?");
    q.bind(1, sale_id);
    if (q.step())
        throw RuleError("[MONTHLY_ACTION_REQUIRED] Тази заявка е оттеглена за поправка. Използвай новия запис.");
}

Json retire_local_change(Store& store, const Json& data) {
    const bool valid = data.is_object() &&
                       (data.value("operation", Json()) == "update" || data.value("operation", Json()) == "cancel") &&
                       !text_of(data, "targetSaleId").empty() && filled(data.value("operatorName", Json())) &&
                       operation_id(data.value("saleId", Json()), 10, 120);
    if (!valid) throw RuleError("Невалиден опит за промяна.");
    const std::string sale_id = data["saleId"].get<std::string>();
    return store.atomic_write([&] {
        if (auto result = rpc_result(store, sale_id)) return complete(sale_id, *result);
        ensure_tables(store);
        // A repeated withdrawal (a lost reply) is answered again without a second audit record.
        if (store_retired(store, sale_id, data, "Повторен номер с различни данни.")) {
            Json after = Json::object();
            after["operationId"] = sale_id;
            store.log("local-change-attempt-retired", text_of(data, "targetSaleId"), nullptr, after,
                      text::strip(text_of(data, "operatorName")));
        }
        return answer(sale_id, "retired");
    });
}

}  // namespace mealtix::reserve
