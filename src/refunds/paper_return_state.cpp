/*
 * Reads the stored JSON bodies of paper returns and attempt closures, lays them over refund rows,
 * and blocks the electronic refund of a request that has either. Local rows go through
 * decorate_local, which feeds both tables to decorate; for the shared registry the caller passes
 * its own lists. Both sides meet on the request id without its prefix. A table that does not exist
 * yet counts as empty, so these reads work before the first paper mutation has created it.
 */
#include "refunds/paper_return_state.hpp"

#include <map>

#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "ledger/pupils.hpp"
#include "ledger/store.hpp"

namespace mealtix::paper_return_state {

namespace {

const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    const Json& value = json::member(object, key);
    return value.is_array() ? value : none;
}

}  // namespace

using json::member;
using json::text_of;

// "google:g-9" becomes "g-9", while "rq-1" stays as it is; the paper tables are keyed by this
// short form.
std::string key_of(const std::string& request_id) {
    return request_id.starts_with("google:") ? request_id.substr(7) : request_id;
}

Json bodies(Store& store, const char* table) {
    Json out = Json::array();
    if (!store.has_table(table)) return out;
    auto q = store.db.prepare(std::string("SELECT body FROM ") + table + " ORDER BY rowid");
    while (q.step()) {
        // A body that is not a JSON object is left out, so callers can read fields from each
        // element.
        Json body = json::parse_or_null(q.text(0));
        if (body.is_object()) out.push_back(std::move(body));
    }
    return out;
}

std::optional<Json> body_of(Store& store, const char* table, const std::string& key) {
    if (!store.has_table(table)) return std::nullopt;
    auto q = store.db.prepare(std::string("SELECT body FROM ") + table + " WHERE request_id = ?");
    q.bind(1, key);
    if (!q.step()) return std::nullopt;
    Json body = json::parse_or_null(q.text(0));
    if (!body.is_object()) return std::nullopt;
    return body;
}

void decorate(Json& rows, const Json& records, const Json& closures, bool shared) {
    std::map<std::string, const Json*> by_request, closed;
    // emplace keeps the first entry of a repeated id. The maps hold pointers into the caller's
    // arrays, which must not change while the rows are marked.
    if (records.is_array())
        for (const Json& r : records) by_request.emplace(text_of(r, "requestId"), &r);
    if (closures.is_array())
        for (const Json& c : closures) closed.emplace(text_of(c, "requestId"), &c);
    if (by_request.empty() && closed.empty()) return;
    for (Json& row : rows) {
        const std::string key = key_of(text_of(row, "requestId"));
        if (const auto found = by_request.find(key); found != by_request.end()) {
            const Json& record = *found->second;
            // A missing or non-integer amount shows as 0 instead of making get throw.
            const std::int64_t cents = member(record, "cents").is_number_integer() ? record["cents"].get<std::int64_t>() : 0;
            // Set for a cancelled return too, so cancelling does not reopen the request.
            row["processed"] = true;
            row["paperReturn"] = true;
            row["refundCents"] = cents;
            row["refundAmount"] = pupils::euro(cents);
            row["cancelled"] = json::is_true(record, "cancelled");
            if (shared) {
                row["sourceLabel"] = kSharedLabel;
                row["paperUnreturnedCoupons"] = list_of(record, "unreturnedCoupons");
                row["paperProcessedCoupons"] = list_of(record, "coupons");
            }
        }
        if (const auto found = closed.find(key); found != closed.end()) row["processingAttemptClosure"] = *found->second;
    }
}

void decorate_local(Store& store, Json& rows) {
    decorate(rows, bodies(store, kRecords), bodies(store, kFences), false);
}

void assert_electronic_allowed(Store& store, const std::string& request_id) {
    const std::string key = key_of(request_id);
    // Presence alone decides: a paid, unpaid or cancelled record blocks alike.
    if (body_of(store, kFences, key) || body_of(store, kRecords, key))
        throw RuleError(
            "Електронният опит е прекратен или заявлението е обработено по хартиени купони. Не повтаряй стария опит.");
}

}  // namespace mealtix::paper_return_state
