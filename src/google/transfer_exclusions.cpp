/*
 * Stores the decision to keep a cancelled local sale out of the transfer list and later tells
 * whether that decision still stands. exclude() checks the request, computes the sale's signature
 * afresh and writes one row per sale. matches() repeats the eligibility tests and compares the
 * stored signature with the present one, so a row is not deleted here but stops counting once the
 * sale or its history changes.
 */
#include "google/transfer_exclusions.hpp"

#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "google/transfer_records.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::transfer_exclusions {

namespace {

using json::text_of;

constexpr const char* kReason = "Cancelled local record; owner chose not to transfer";

// Upper-case digits are refused because the digest is later compared as plain text with the
// lower-case one that signature() computes.
bool lower_hex_digest(const Json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A cancelled sale made at this till that never went to Google and is no Google copy.
bool excludable(Store& store, const Json& sale) {
    if (!sale.is_object() || text_of(sale, "status") != "cancelled" || json::truthy(json::member(sale, "readOnly")) ||
        json::flag(sale, "transferred"))
        return false;
    // Read once: outside a write the settings are parsed afresh on every call.
    const std::string device = text_of(store.config(), "device");
    // Without the empty check, a till with no device name would claim sales whose source is blank
    // too.
    return !device.empty() && text_of(sale, "source") == device;
}

// The column name goes straight into the SQL, so callers must pass a fixed column name, never
// request data; the value is bound.
std::optional<Json> stored(Store& store, const char* column, const std::string& value) {
    if (!store.has_table(kTable)) return std::nullopt;
    auto q = store.db.prepare(std::string("SELECT body FROM reserve_transfer_exclusions WHERE ") + column + " = ?");
    q.bind(1, value);
    if (!q.step()) return std::nullopt;
    return json::parse_or_null(q.text(0));
}

}  // namespace

void initialize(Store& store) {
    // Returning early spares a write on later calls; IF NOT EXISTS covers a table that appears
    // between this test and the write.
    if (store.has_table(kTable)) return;
    store.atomic_write([&] {
        store.db.exec(
            "CREATE TABLE IF NOT EXISTS reserve_transfer_exclusions (sale_id TEXT PRIMARY KEY, "
            "operation_id TEXT UNIQUE NOT NULL, body TEXT NOT NULL)");
    });
}

std::string signature(Store& store, const Json& sale) {
    return reserve::sale_signature(sale, reserve::sale_history(store, text_of(sale, "id")));
}

Json exclude(Store& store, const Json& data) {
    const Json& sale_id = json::member(data, "saleId");
    const Json& given = json::member(data, "signature");
    const Json& op = json::member(data, "operator");
    const Json& operation = json::member(data, "operationId");
    const std::string who = op.is_string() ? text::strip(op.get<std::string>()) : "";
    // The order matters: a non-string operator leaves who empty, so the test stops before op.get()
    // is reached. The limit of 120 applies to the operator as sent, spaces included.
    if (!sale_id.is_string() || !lower_hex_digest(given) || who.empty() || text::length(op.get<std::string>()) > 120 ||
        !operation.is_string() || !text::is_identifier(operation.get<std::string>(), 10, 120))
        throw RuleError("Липсват потвърден запис, служител или номер на операцията.");
    const std::string id = sale_id.get<std::string>();
    const std::string operation_id = operation.get<std::string>();
    // Checks and insert share one write, so the signature that was compared is the one stored, and
    // a refusal leaves no row or event behind.
    return store.atomic_write([&] {
        initialize(store);
        const Json sale = sales::find(store, id);
        if (!excludable(store, sale))
            throw RuleError("Само отменен местен запис, който не е изпратен, може да бъде изключен.");
        if (reserve::transfer_state(store, id))
            throw RuleError("Прехвърлянето вече е прието. Използвай съществуващия преглед на операцията.");
        const std::string current = signature(store, sale);
        if (current != given.get<std::string>()) throw RuleError("Записът е променен. Обнови списъка и прегледай отново.");
        // An operation number belongs to one sale. Repeating it for the same sale passes, which
        // lets a retried request reach the answer below.
        if (const auto other = stored(store, "operation_id", operation_id); other && text_of(*other, "saleId") != id)
            throw RuleError("Повторен номер за друг запис.");
        Json out = Json::object();
        out["ok"] = true;
        out["saleId"] = id;
        out["state"] = "excluded";
        // A repeat adds no second row or event, even under a new operation number. The request's
        // signature is already known to be current here, so a mismatch means the sale changed
        // after it was excluded.
        if (const auto earlier = stored(store, "sale_id", id)) {
            if (text_of(*earlier, "signature") != current)
                throw RuleError("Променен изключен запис изисква отделна проверка.");
            out["alreadyExcluded"] = true;
            return out;
        }
        Json body = Json::object();
        body["saleId"] = id;
        body["operationId"] = operation_id;
        body["signature"] = current;
        body["operator"] = who;
        body["at"] = store.stamp();
        body["reason"] = kReason;
        body["status"] = "cancelled";
        store.db.run("INSERT INTO reserve_transfer_exclusions(sale_id, operation_id, body) VALUES (?, ?, ?)", id,
                     operation_id, json::sorted(body));
        // The prefix keeps this event out of the sale's own history: sale_history() for "s-1" does
        // not select the target "transfer-exclusion:s-1". With the bare id, the exclusion would
        // change the signature it has just stored.
        store.log("reserve-transfer-excluded", "transfer-exclusion:" + id, nullptr, body, who);
        out["alreadyExcluded"] = false;
        return out;
    });
}

Json rows(Store& store) {
    Json out = Json::object();
    if (!store.has_table(kTable)) return out;
    auto q = store.db.prepare("SELECT sale_id, body FROM reserve_transfer_exclusions ORDER BY rowid");
    while (q.step()) out[q.text(0)] = json::parse_or_null(q.text(1));
    return out;
}

bool matches(Store& store, const Json& sale, const Json& entry, const std::string& current_signature) {
    if (!entry.is_object() || !excludable(store, sale)) return false;
    if (reserve::transfer_state(store, text_of(sale, "id"))) return false;
    // A signature passed in must come from the sale's present record and history, since it is
    // compared without being checked again.
    const std::string now = current_signature.empty() ? signature(store, sale) : current_signature;
    return now == text_of(entry, "signature");
}

}  // namespace mealtix::transfer_exclusions
