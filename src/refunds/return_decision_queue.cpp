/*
 * Keeps each decision as one JSON record and moves it along by its syncStatus. A record arrives as
 * pending or local; drain hands the pending ones to the submit callback, and settle turns them
 * into synced or conflict. From conflict, recheck leads back to pending, while dismiss_rejected
 * restores the record kept under "previous" or deletes the row. These status changes re-read the
 * record inside atomic_write, because drain calls submit before that transaction opens and the
 * record may have changed meanwhile.
 */
#include "refunds/return_decision_queue.hpp"

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "google/received_values.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_sources.hpp"

namespace mealtix::return_decision_queue {

namespace {

using json::member;
using json::text_of;

constexpr const char* kTable = "return_decisions";

// The pointer leads into decisions, so that array must stay alive and unchanged while the result
// is used.
const Json* find_in(const Json& decisions, const std::string& request_id) {
    for (const Json& d : decisions)
        if (text_of(d, "requestId") == request_id) return &d;
    return nullptr;
}

std::optional<Json> by_operation(Store& store, const std::string& operation_id) {
    // An empty id matches nothing; otherwise it would pick the first record that has no
    // operationId.
    for (const Json& d : rows(store))
        if (!operation_id.empty() && text_of(d, "operationId") == operation_id) return d;
    return std::nullopt;
}

// What the gateway is asked to apply.
Json job_of(const Json& record) {
    Json job = Json::object();
    for (const char* key : {"action", "operator", "note", "originalStudent", "originalClassName", "originalCoupons",
                            "expectedDecisionId"})
        job[key] = text_of(record, key);
    const std::string id = text_of(record, "requestId");
    // The prefix is seven characters long: "google:r-2" is sent as "r-2", while "r-1" goes out as
    // it is.
    job["requestId"] = id.starts_with("google:") ? id.substr(7) : id;
    if (text_of(record, "action") == "resolve") {
        job["student"] = text_of(record, "student");
        job["className"] = text_of(record, "className");
        if (record.contains("saleIds")) job["saleIds"] = record["saleIds"];
    }
    return job;
}

// Besides the exception type, the message text decides. Rewording either message where it is
// thrown would make drain save a lost connection as a conflict instead of leaving the decision
// pending.
bool connection_lost(const RuleError& e) {
    const std::string message = e.what();
    return dynamic_cast<const GoogleConnectionError*>(&e) != nullptr ||
           message.find("Няма потвърдена връзка") != std::string::npos ||
           message.find("изключена") != std::string::npos;
}

// Saves the outcome of one delivery, unless the record changed meanwhile.
void settle(Store& store, const Json& sent, const std::string& status, const std::string& error, const Json* receipt) {
    store.atomic_write([&] {
        auto now = stored(store, text_of(sent, "requestId"));
        // Another operationId means a different decision has taken this one's place, and a status
        // other than pending means an outcome is already saved. In both cases the late answer must
        // not overwrite it.
        if (!now || text_of(*now, "operationId") != text_of(sent, "operationId") ||
            text_of(*now, "syncStatus") != "pending")
            return;
        (*now)["syncStatus"] = status;
        (*now)["error"] = error;
        if (receipt) (*now)["receipt"] = *receipt;
        put(store, *now);
    });
}

// The conflict status alone is not enough, since drain also sets it for plain errors. The receipt
// itself must say conflict and name this very operation.
bool refused_by_gateway(const Json& record) {
    const Json& receipt = member(record, "receipt");
    return text_of(record, "syncStatus") == "conflict" && text_of(receipt, "state") == "conflict" &&
           text_of(receipt, "operationId") == text_of(record, "operationId");
}

}  // namespace

void put(Store& store, const Json& record) {
    // The upsert keeps the row's rowid, so a replaced decision holds its place in the order that
    // rows and drain follow.
    store.db.run("INSERT INTO return_decisions(id, body) VALUES (?1, ?2) "
                 "ON CONFLICT(id) DO UPDATE SET body = excluded.body",
                 text_of(record, "requestId"), json::storage(record));
}

void initialize(Store& store) {
    store.db.exec("CREATE TABLE IF NOT EXISTS return_decisions (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
}

Json rows(Store& store) {
    Json out = Json::array();
    if (!store.has_table(kTable)) return out;
    auto q = store.db.prepare("SELECT body FROM return_decisions ORDER BY rowid");
    while (q.step()) {
        // A body that does not parse to an object is skipped, so one unreadable row does not keep
        // the others from being listed or sent.
        Json record = json::parse_or_null(q.text(0));
        if (record.is_object()) out.push_back(std::move(record));
    }
    return out;
}

std::optional<Json> stored(Store& store, const std::string& request_id) {
    if (!store.has_table(kTable)) return std::nullopt;
    auto q = store.db.prepare("SELECT body FROM return_decisions WHERE id = ?");
    q.bind(1, request_id);
    if (!q.step()) return std::nullopt;
    Json record = json::parse_or_null(q.text(0));
    if (!record.is_object()) return std::nullopt;
    return record;
}

bool waits(Store& store, const std::string& request_id) {
    const auto d = stored(store, request_id);
    if (!d) return false;
    const std::string status = text_of(*d, "syncStatus");
    // Tested by exclusion, so a record with a missing or unknown status also counts as waiting.
    return status != "synced" && status != "local";
}

Json apply(const Json& row, const Json& decisions) {
    const Json* local = find_in(decisions, text_of(row, "requestId"));
    const Json& own = member(row, "decision");
    const Json* remote = own.is_object() && json::truthy(own) ? &own : nullptr;
    const Json* chosen = nullptr;
    // With a pending local resolve and a shared resolve, the local one is chosen; once the local
    // one is synced, the shared one is. A synced local decision still applies when the row carries
    // none of its own. Against a shared reject the local one loses in every status.
    if (local && (!remote || (text_of(*remote, "action") != "reject" && text_of(*local, "syncStatus") != "synced")))
        chosen = local;
    else
        chosen = remote;
    if (!chosen) return row;
    const Json decision = *chosen;  // the row's own decision is replaced below
    Json out = row;
    for (const auto& [original, current] : {std::pair{"originalStudent", "student"}, {"originalClassName", "className"}})
        if (!row.contains(original))
            out[original] = decision.contains(original) ? decision[original] : member(row, current);
    // A rejection is saved without a pupil, so the row then keeps its own name and class.
    for (const char* key : {"student", "className"})
        if (!text_of(decision, key).empty()) out[key] = decision[key];
    // Set in both directions: a resolve that applies also clears a rejected flag the row came
    // with.
    out["rejected"] = text_of(decision, "action") == "reject";
    out["decision"] = decision;
    return out;
}

void drain(Store& store, const refund_queue::Submit& submit) {
    if (!received::is_one(member(*refund_sources::snapshot(store), "decisionsVersion"))) return;
    for (const Json& record : rows(store)) {
        if (text_of(record, "syncStatus") != "pending") continue;
        try {
            const Json receipt = submit(text_of(record, "operationId"), job_of(record));
            const std::string state = text_of(receipt, "state");
            // The record stays pending, and the next drain sends it again under the same operation
            // id.
            if (state == "pending") continue;
            // Any state but applied, even a missing one, ends as a conflict that waits for staff.
            settle(store, record, state == "applied" ? "synced" : "conflict", text_of(receipt, "error"), &receipt);
        } catch (const RuleError& e) {
            // This record and those after it stay pending for a later drain. Other rule errors
            // concern this decision only, so the loop goes on after saving them.
            if (connection_lost(e)) return;
            settle(store, record, "conflict", e.what(), nullptr);
        }
    }
}

Json recheck(Store& store, const std::string& op) {
    return store.atomic_write([&]() -> Json {
        auto record = by_operation(store, op);
        if (!record || text_of(*record, "syncStatus") != "conflict")
            throw RuleError("Няма конфликтно решение за сверяване.");
        (*record)["syncStatus"] = "pending";
        (*record)["error"] = "Резултатът се проверява";
        put(store, *record);
        return Json{{"ok", true}};
    });
}

Json dismiss_rejected(Store& store, const std::string& op) {
    return store.atomic_write([&]() -> Json {
        const auto record = by_operation(store, op);
        if (!record || !refused_by_gateway(*record))
            throw RuleError("Няма потвърден отказ от Google. Първо свери същото решение.");
        const std::string request_id = text_of(*record, "requestId");
        const Json& previous = member(*record, "previous");
        // save accepts a new decision only over one that is synced or local, so the record put
        // back here is not waiting for delivery.
        if (previous.is_object())
            put(store, previous);
        else
            store.db.run("DELETE FROM return_decisions WHERE id = ?", request_id);
        store.log("rejected-return-decision-dismissed", request_id, *record, nullptr);
        return Json{{"ok", true}};
    });
}

Json device_operations(Store& store) {
    Json out = Json::array();
    for (const Json& d : rows(store)) {
        const std::string status = text_of(d, "syncStatus");
        if (status != "pending" && status != "conflict") continue;
        const std::string op = text_of(d, "operationId");
        const auto first = [&](std::initializer_list<const char*> keys, const char* fallback) {
            for (const char* key : keys)
                if (!text_of(d, key).empty()) return text_of(d, key);
            return std::string(fallback);
        };
        Json item = Json::object();
        item["kind"] = "decision";
        item["saleId"] = "decision:" + op;
        item["operationId"] = op;
        item["requestId"] = text_of(d, "requestId");
        item["name"] = first({"student", "originalStudent"}, "Заявление");
        item["className"] = first({"className", "originalClassName"}, "");
        item["cents"] = 0;
        item["created"] = text_of(d, "createdAt");
        item["state"] = status;
        item["label"] = std::string("Решение по заявление · ") + (status == "conflict" ? "Нужен е преглед" : "Чака Google");
        item["error"] = text_of(d, "error");
        // The same test guards dismiss_rejected, so the overview offers only what that call
        // accepts.
        item["canDismiss"] = refused_by_gateway(d);
        item["operator"] = text_of(d, "operator");
        item["week"] = "";
        item["day"] = "";
        out.push_back(std::move(item));
    }
    return out;
}

// syncStatus and error are hashed too, so the id has to be taken once, when the record is first
// saved. After settle has changed them, the same record would give another id.
std::string operation_id(const Json& record) {
    Json fields = record;
    fields.erase("operationId");
    fields.erase("receipt");
    return "mac_" + crypto::sha256_hex(json::sorted(fields));
}

}  // namespace mealtix::return_decision_queue
