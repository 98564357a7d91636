/*
 * Queues edits and cancellations of active Google purchases and follows each to its end. A change
 * is checked against a preview rebuilt from the ledger, stored as a pending row of
 * google_sale_operations and sent by drain; the gateway's reply makes it applied or conflict.
 * reconcile marks it synced once the sale's history lists it, while a conflict ends as superseded
 * when dismissed or replaced. Until then the row bars other changes to the same purchase. Ids
 * withdrawn before they were queued are kept in retired_google_changes.
 */
#include "google/google_sale_changes.hpp"

#include <cmath>
#include <map>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "google/sale_change_queues.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_sources.hpp"

namespace mealtix::google_sale_changes {

namespace {

using json::text_of;

constexpr const char* kPending = "Покупката има чакаща промяна или конфликт.";
constexpr const char* kAwaiting = "Покупката чака потвърждение или сверяване на промяна от Google.";
constexpr const char* kChanged = "Поръчката, Google седмицата или цените са променени. Прегледай отново; черновата остава.";
constexpr const char* kBadUpdate = "Невалидни данни за редакция.";
constexpr const char* kSameIdOtherData = "Повторен номер с различни данни.";
// This limit and the next count UTF-16 units, not bytes, so a Cyrillic letter written as itself
// counts as one.
constexpr std::size_t kMaxRevision = 20000;
constexpr std::size_t kMaxJob = 45000;

bool identity(const Json& v) { return v.is_string() && text::is_identifier(v.get_ref<const std::string&>(), 10, 120); }

// A text of blanks only is refused, but the length is taken with the surrounding blanks.
bool filled_text(const Json& v, std::size_t max) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    return !text::strip(s).empty() && text::length(s) <= max;
}

bool one_of(const Json& v, std::initializer_list<const char*> values) {
    if (!v.is_string()) return false;
    for (const char* value : values)
        if (v.get_ref<const std::string&>() == value) return true;
    return false;
}

// Prices are in euros, and both 0 and 1000 are allowed.
bool price(const Json& v) {
    return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0 && v.get<double>() <= 1000;
}

// Compared as numbers, so 3 and 3.0 are the same price, but two absent prices are not.
bool same_number(const Json& a, const Json& b) {
    return a.is_number() && b.is_number() && a.get<double>() == b.get<double>();
}

// The configured 360 cents become 3.6; a price that is missing gives 0, which price accepts.
double euros(const Json& prices, const char* kind) {
    const Json& cents = json::member(prices, kind);
    return cents.is_number() ? cents.get<double>() / 100.0 : 0.0;
}

Json answer(const std::string& id, const std::string& state) {
    Json out = Json::object();
    out["ok"] = true;
    out["id"] = id;
    out["state"] = state;
    return out;
}

// A row of google_sale_operations. payload is the exact stored text, on which repeat and
// wire_identity depend; result is the gateway's reply, empty while none has been recorded.
struct Stored {
    std::string local_id;
    std::string payload;
    std::string state;
    std::string error;
    std::string result;
};

std::optional<Stored> find(Store& store, const std::string& id) {
    auto q = store.db.prepare("SELECT local_id, payload, state, error, result FROM google_sale_operations WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return Stored{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)};
}

// A repeat of a queued identity is answered with its row, never queued again.
std::optional<Json> repeat(Store& store, const std::string& oid, const std::string& local_id, const std::string& stored) {
    const auto row = find(store, oid);
    if (!row) return std::nullopt;
    // The stored text is compared as it is, together with the sale it was filed under; the same id
    // with anything else is an error, not a second change.
    if (row->local_id != local_id || row->payload != stored) throw RuleError(kSameIdOtherData);
    Json out = answer(oid, row->state);
    out["error"] = row->error;
    return out;
}

// Returned coupons of the target in the cached records, then in the open refunds.
void assert_no_refund(Store& store, const std::string& target) {
    const refund_sources::Sources sources = refund_sources::read(store);
    // The first pass gets an empty queue, so what it finds comes from the shared records and has
    // its own message. The loop below then reads the queue itself.
    refund_sources::Sources records_only{sources.cache, Json::array()};
    if (refund_sources::returned(records_only, refund_sources::Plans::open).count(target))
        throw RuleError("Поръчката има върнати купони. Използвай връщане на конкретни купони.");
    for (const Json& record : sources.queue) {
        const Json& plan = json::member(record, "plan");
        if (json::is_true(plan, "cancelled")) continue;
        const Json& coupons = json::member(plan, "coupons");
        if (!coupons.is_array()) continue;
        for (const Json& coupon : coupons)
            if (text_of(coupon, "saleId") == target) throw RuleError("Поръчката има връщане или чака сверяване.");
    }
}

}  // namespace

// Depends on nothing but the stored text, so a row sent twice bears the same id both times and its
// reply can be matched without another column. Rewriting a stored payload would cut the row off
// from its reply.
std::string wire_identity(const std::string& stored) { return "mac_" + crypto::sha256_hex(stored); }

// A purchase counts as Google's by its source or because it was transferred. The id taken here is
// the ledger's, which may differ from the one Google knows.
Json local_sale(Store& store, const std::string& sid) {
    const Json sale = sales::find(store, sid);
    const std::string source = text_of(sale, "source");
    const bool google = source == "google-snapshot" || source == "google-csv" || json::is_true(sale, "transferred");
    if (!sale.is_object() || !google || json::flag(sale, "missing") || text_of(sale, "status") != "active")
        throw RuleError("Нужна е активна Google покупка.");
    if (!text_of(sale, "monthlyId").empty()) throw RuleError("За месечна покупка използвай връщане на купони.");
    return sale;
}

Json sale_preview(Store& store, const Json& record, const std::string& sale_id, const std::string& revision,
                  const Json& prices) {
    Json sale = sale_view::sale(store, record, sale_view::sale_context(store, Json::array({record})));
    // These members replace whatever the view put there: the ids are the caller's, and readOnly,
    // reserveTransfer and monthlyId end up as validate_preview demands.
    sale["saleId"] = sale_id;
    sale["revision"] = revision;
    sale["readOnly"] = false;
    sale["reserveTransfer"] = "";
    sale["localSnapshot"] = true;
    sale.erase("monthlyId");

    Json config = Json::object();
    // The week is the record's own, but the prices are the caller's: preview passes the configured
    // ones, not what the purchase once paid.
    config["weekStart"] = text_of(record, "week");
    config["lunchPrice"] = euros(prices, "Обяд");
    config["specialPrice"] = euros(prices, "Пържола");
    config["snackPrice"] = euros(prices, "Закуска");

    Json out = Json::object();
    out["ok"] = true;
    out["googleSaleChangesVersion"] = 1;
    out["localSnapshot"] = true;
    out["sale"] = std::move(sale);
    out["config"] = std::move(config);
    return out;
}

// Also applied to the preview made from the ledger. The first test must stay first: it proves that
// sale is an object with a text revision, which the size check below reads directly.
void validate_preview(const Json& r, const std::string& target) {
    const Json& sale = json::member(r, "sale");
    if (json::member(r, "googleSaleChangesVersion") != 1 || !sale.is_object() || text_of(sale, "saleId") != target ||
        json::flag(sale, "monthlyId") || json::flag(sale, "readOnly") || json::flag(sale, "reserveTransfer") ||
        !json::member(sale, "revision").is_string())
        throw RuleError("Google не потвърди правилната поръчка.");
    const Json& config = json::member(r, "config");
    const std::string week = text_of(config, "weekStart");
    // The length is tested first so that the fixed positions exist. Only the shape counts, digits
    // around two hyphens, not whether such a day exists.
    bool week_form = week.size() == 10 && week[4] == '-' && week[7] == '-';
    for (std::size_t i = 0; week_form && i < week.size(); ++i)
        if (i != 4 && i != 7 && (week[i] < '0' || week[i] > '9')) week_form = false;
    if (!config.is_object() || !week_form || !price(json::member(config, "lunchPrice")) ||
        !price(json::member(config, "specialPrice")) || !price(json::member(config, "snackPrice")))
        throw RuleError("Невалидни Google цени или седмица.");
    if (text::utf16_length(sale["revision"].get<std::string>()) > kMaxRevision)
        throw RuleError(
            "Историята е твърде голяма за тази Google операция. Черновата не е изпратена; нужно е отделно "
            "сверяване.");
    const Json& days = json::member(sale, "days");
    bool days_ok = days.is_array() && days.size() == 5;
    // An empty lunch may be the empty text or no text at all; a filled one must be one of the four
    // dishes. snack has to be a real boolean.
    for (std::size_t i = 0; days_ok && i < days.size(); ++i)
        days_ok = days[i].is_object() &&
                  (text_of(days[i], "lunch").empty() ? !json::member(days[i], "lunch").is_string() ||
                                                           days[i]["lunch"] == ""
                                                     : one_of(days[i]["lunch"], {"Обяд", "Пържола", "Кюфте", "Кебапче"})) &&
                  json::member(days[i], "snack").is_boolean();
    if (!days_ok) throw RuleError("Невалидни Google купони.");
}

// The shared members must equal those of the preview just built, so a drift in revision, week or
// price gives one message asking for another look. The payload's saleId is the change's own id;
// the purchase is named by targetSaleId.
void validate_payload(const Json& payload, const std::string& oid, const Json& sale, const Json& config) {
    const Json& prices = json::member(payload, "prices");
    const bool common =
        payload.is_object() && json::member(payload, "saleId") == oid &&
        json::member(payload, "targetSaleId") == json::member(sale, "saleId") &&
        json::member(payload, "expectedRevision") == json::member(sale, "revision") &&
        json::member(payload, "weekStart") == json::member(config, "weekStart") &&
        one_of(json::member(payload, "operation"), {"update", "cancel"}) &&
        json::member(payload, "localSnapshot") == true && filled_text(json::member(payload, "operatorName"), 120) &&
        prices.is_object() && same_number(json::member(prices, "lunchPrice"), json::member(config, "lunchPrice")) &&
        same_number(json::member(prices, "specialPrice"), json::member(config, "specialPrice")) &&
        same_number(json::member(prices, "snackPrice"), json::member(config, "snackPrice"));
    if (!common) throw RuleError(kChanged);
    // A cancellation needs nothing further; the members below are read for an update alone.
    if (payload["operation"] != "update") return;

    const Json& name = json::member(payload, "name");
    // filled_text stands first because taking the string out of another type would throw. The four
    // refused signs can open a formula in a spreadsheet cell.
    bool ok = filled_text(name, 120) && !one_of(Json(text::prefix(name.get<std::string>(), 1)), {"=", "+", "@", "-"}) &&
              one_of(json::member(payload, "classLetter"), {"А", "Б", "В", "Г", "Д", "2А", "2Б", "2В", "2Г"}) &&
              json::member(payload, "weekLunch").is_boolean() && json::member(payload, "weekSnack").is_boolean();
    const Json& days = json::member(payload, "days");
    ok = ok && days.is_array() && days.size() == 5;
    // The days have another form than in the preview: lunch is yes or no and the dish is a code in
    // special, while the preview names the dish in lunch.
    for (std::size_t i = 0; ok && i < days.size(); ++i)
        ok = days[i].is_object() && json::member(days[i], "lunch").is_boolean() &&
             json::member(days[i], "snack").is_boolean() && one_of(json::member(days[i], "special"), {"", "П", "КФ", "КБ"});
    if (!ok) throw RuleError(kBadUpdate);
}

// review_conflict names the one conflict the caller is dealing with, so that it does not block its
// own replacement; any other open row on these sales still does.
void assert_not_pending(Store& store, const std::set<std::string>& sale_ids, const std::string& review_conflict,
                        const std::string& followup_id) {
    if (sale_change_queues::active_followup(store, sale_ids, followup_id)) throw RuleError(kPending);
    // An applied row still blocks: the gateway took the change, but the row stays open until
    // reconcile finds it in the sale's history.
    auto q = store.db.prepare(
        "SELECT id, local_id, state, json_extract(payload, '$.payload.targetSaleId') FROM google_sale_operations "
        "WHERE state IN ('pending', 'applied', 'conflict')");
    while (q.step()) {
        if (q.text(2) == "conflict" && q.text(0) == review_conflict) continue;
        // A row is filed under the ledger's id and names Google's in its payload, so both are
        // compared; the second is null when the payload has no target.
        if (sale_ids.count(q.text(1)) || (!q.is_null(3) && sale_ids.count(q.text(3)))) throw RuleError(kAwaiting);
    }
}

void assert_not_retired(Store& store, const Json& id) {
    // An id that is not text passes here because submit refuses it right after; without the table
    // no id has been withdrawn.
    if (!id.is_string() || !store.has_table("retired_google_changes")) return;
    auto q = store.db.prepare("SELECT 1 FROM retired_google_changes WHERE id = ?");
    q.bind(1, id.get<std::string>());
    if (q.step()) throw RuleError("Опитът е окончателно оттеглен. Покупката остава непроменена.");
}

// enqueue_local calls this too, so what the operator is shown and what is later accepted come from
// the same code.
Json preview(Store& store, const std::string& sid, const std::string& review_conflict, const std::string& followup_id) {
    // Asked first with the ledger's id alone, as Google's id is known only once the sale has been
    // read; assert_not_pending asks again with both.
    if (sale_change_queues::active_followup(store, {sid}, followup_id)) throw RuleError(kPending);
    const Json sale = local_sale(store, sid);
    const std::string target = sale_view::google_id(sale);
    if (!review_conflict.empty()) {
        // The conflict must still be open and belong to this sale, or its id could lift the bar
        // for an unrelated row.
        const auto row = find(store, review_conflict);
        if (!row || row->state != "conflict" || row->local_id != sid)
            throw RuleError("Конфликтът вече е променен. Обнови прегледа.");
    }
    assert_not_pending(store, {sid, target}, review_conflict, followup_id);
    const auto cache = refund_sources::snapshot(store);
    // Both are needed: the copy must declare version 1, and the sale must carry the revision that
    // the payload has to repeat.
    if (json::member(*cache, "localSaleChangesVersion") != 1 || text_of(sale, "googleRevision").empty())
        throw RuleError(
            "Нужно е актуално Google копие с поддръжка на местна редакция. Обнови с включена връзка.");
    assert_no_refund(store, target);

    Json out = sale_preview(store, sale, target, text_of(sale, "googleRevision"), store.config().value("prices", Json()));
    // submit reads the same name from the context and passes it on as the conflict to supersede;
    // empty means there is none.
    out["replacesOperationId"] = review_conflict;
    validate_preview(out, target);
    return out;
}

Json enqueue_local(Store& store, const std::string& oid, const std::string& local_id, const Json& payload,
                   const std::string& stored, const std::string& replaces, const std::string& followup_id) {
    // The checks, the superseding and the insert must be one unit; otherwise another change could
    // slip in between the checks and the insert.
    if (!store.db.in_transaction()) throw std::logic_error("enqueue_local runs inside the caller's transaction");
    // Must come before the pending tests: they would find the retry's own row and refuse it
    // instead of answering with its state.
    if (auto again = repeat(store, oid, local_id, stored)) return *again;
    // The sale's own open change is named before the wider pending test of the preview.
    {
        auto q = store.db.prepare(
            "SELECT 1 FROM google_sale_operations WHERE local_id = ? AND state IN ('pending', 'applied') LIMIT 1");
        q.bind(1, local_id);
        if (q.step()) throw RuleError("Поръчката вече чака потвърждение.");
    }
    // The preview is made again here, so a payload based on an older revision or price is refused
    // even if it was right when the operator opened it.
    const Json fresh = preview(store, local_id, replaces, followup_id);
    validate_payload(payload, oid, fresh["sale"], fresh["config"]);
    Json job = Json::object();
    // Only the length of the id matters for the size: wire_identity also gives "mac_" and 64 hex
    // digits, so the text measured is as long as the one sent.
    job["operationId"] = "mac_" + std::string(64, '0');
    job["payload"] = payload;
    if (text::utf16_length(json::compact(job)) > kMaxJob)
        throw RuleError("Промяната е твърде голяма за Google. Черновата остава; не е добавена в опашката.");

    // Done only after the checks have passed, so a refused replacement leaves the old conflict
    // open.
    if (!replaces.empty())
        store.db.run("UPDATE google_sale_operations SET state = 'superseded' WHERE id = ? AND state = 'conflict'",
                     replaces);
    store.db.run(
        "INSERT INTO google_sale_operations(id, local_id, payload, state, error, result) "
        "VALUES (?, ?, ?, 'pending', '', '')",
        oid, local_id, stored);
    return answer(oid, "pending");
}

Json submit(Store& store, const Json& data) {
    return store.atomic_write([&] {
        sale_change_queues::ensure_tables(store);
        assert_not_retired(store, json::member(data, "saleId"));
        const Json& payload = json::member(data, "payload");
        const Json& context = json::member(data, "context");
        if (!identity(json::member(data, "saleId")) || !payload.is_object() || !context.is_object())
            throw RuleError("Невалидна промяна.");
        const std::string oid = data["saleId"].get<std::string>();
        // localSaleId is kept in its own column. The text made here is what repeat compares and
        // wire_identity hashes, so changing its form would make a retry of a queued change look
        // like different data.
        Json body = Json::object();
        body["payload"] = payload;
        body["context"] = context;
        return enqueue_local(store, oid, text_of(data, "localSaleId"), payload, json::sorted(body),
                             text_of(context, "replacesOperationId"));
    });
}

// Tells the outbound queue which rows to send, how to send one and what to write back. receipt and
// failure return the column changes and do not write to the table themselves.
outbound_queue::Queue queue(std::shared_ptr<const apps_script_api::Connection> connection) {
    outbound_queue::Queue q;
    q.table = "google_sale_operations";
    q.columns = {"id", "payload"};
    q.state_column = "state";
    q.states = {"pending"};
    // The captured share keeps the connection alive; it is dereferenced when a row is sent, so it
    // must not be null by then.
    q.send = [connection](Store& store, const outbound_queue::Row& row) {
        Json job = Json::object();
        job["operationId"] = wire_identity(row.text("payload"));
        const Json stored = row.parsed("payload");
        // Only the payload part travels; the context stays in the row, where status reads it.
        job["payload"] = json::member(stored, "payload");
        return apps_script_api::remote(store, "saleChange", Json{{"job", std::move(job)}}, *connection);
    };
    q.receipt = [](const outbound_queue::Row& row, const Json& reply) {
        const Json& state = json::member(reply, "state");
        // A reply that belongs to another row, or has any other state, must not settle this one.
        if (json::member(reply, "operationId") != wire_identity(row.text("payload")) ||
            !one_of(state, {"applied", "conflict"}))
            throw RuleError("Няма валидно потвърждение за Google промяната.");
        if (state == "applied") {
            const Json& result = json::member(reply, "result");
            // An applied reply must also name this change and its target; a conflict is taken
            // without them.
            const Json stored = row.parsed("payload");
            const Json& target = json::member(json::member(stored, "payload"), "targetSaleId");
            if (!result.is_object() || json::member(result, "saleId") != row["id"] ||
                json::member(result, "targetSaleId") != target)
                throw RuleError("Google потвърди различна поръчка.");
        }
        const Json& error = json::member(reply, "error");
        // The error column holds text: null becomes empty and any other value its JSON text. The
        // whole reply is kept because dismiss_rejected later looks in it for the proof of a
        // refusal.
        return outbound_queue::Changes{{"state", state},
                                       {"error", error.is_string() ? error : Json(error.is_null() ? "" : json::storage(error))},
                                       {"result", reply}};
    };
    // The state is not among the changes, so the row stays pending and its error tells why.
    q.failure = [](const outbound_queue::Row&, const std::string& message) {
        return outbound_queue::Changes{{"error", message}};
    };
    q.after_failure = outbound_queue::AfterFailure::Stop;
    return q;
}

void drain(Store& store, std::shared_ptr<const apps_script_api::Connection> connection) {
    outbound_queue::drain(store, queue(std::move(connection)));
}

void reconcile(Store& store, const Json& sales) {
    std::map<std::string, std::vector<std::string>> waiting;  // target -> change ids
    {
        // The statement has its own block so that it is finished before the updates below write to
        // the same table.
        auto q = store.db.prepare(
            "SELECT id, json_extract(payload, '$.payload.targetSaleId') FROM google_sale_operations "
            "WHERE state IN ('pending', 'applied') ORDER BY rowid");
        while (q.step())
            if (!q.is_null(1)) waiting[q.text(1)].push_back(q.text(0));
    }
    if (waiting.empty() || !sales.is_array()) return;
    for (const Json& sale : sales) {
        const auto found = waiting.find(text_of(sale, "id"));
        if (found == waiting.end()) continue;
        const Json& history = json::member(sale, "changeHistory");
        if (!history.is_array()) continue;
        for (const std::string& id : found->second) {
            bool listed = false;
            // The history is searched for the change's own id, the one in the id column, not for
            // the "mac_" identity under which it was sent.
            for (const Json& entry : history) listed = listed || text_of(entry, "operationId") == id;
            if (!listed) continue;
            // The state is tested again in the update, so a row that has moved on since the read
            // is not pulled back. A pending row may become synced directly: the history proves the
            // change even when no reply was recorded.
            store.atomic_write([&] {
                store.db.run(
                    "UPDATE google_sale_operations SET state = 'synced', error = '' WHERE id = ? "
                    "AND state IN ('pending', 'applied')",
                    id);
            });
        }
    }
}

Json rows(Store& store) {
    auto q = store.db.prepare(
        "SELECT id, local_id, payload, state, error, result FROM google_sale_operations ORDER BY rowid");
    return text_rows(q);
}

Json status(Store& store, const Json& cache) {
    Json out = Json::object();
    out["ok"] = true;
    out["weekNotice"] = Json{{"week", json::member(cache, "googleWeekStart")}, {"lastSuccess", json::member(cache, "lastSuccess")}};
    Json connection = Json::object();
    for (const char* name : {"enabled", "error", "lastSuccess", "syncing"}) connection[name] = json::member(cache, name);
    out["connection"] = std::move(connection);
    Json operations = Json::array();
    for (const Json& row : rows(store)) {
        // Payload and context share one stored text and are taken apart here; the gateway's raw
        // reply in result is not shown.
        const Json stored = json::parse_or_null(row["payload"].get<std::string>());
        Json op = Json::object();
        for (const char* name : {"id", "local_id", "state", "error"}) op[name] = row[name];
        op["payload"] = json::member(stored, "payload");
        op["context"] = json::member(stored, "context");
        operations.push_back(std::move(op));
    }
    out["operations"] = std::move(operations);
    return out;
}

Json dismiss_rejected(Store& store, const std::string& oid) {
    return store.atomic_write([&] {
        const auto row = find(store, oid);
        if (!row || row->state != "conflict")
            throw RuleError("Първо свери резултата от Google. Изпратена промяна не може да се изтрие.");
        // The state column alone is not enough: the stored reply must itself be a conflict and
        // bear the identity of this very text.
        const Json reply = json::parse_or_null(row->result);
        if (json::member(reply, "operationId") != wire_identity(row->payload) ||
            json::member(reply, "state") != "conflict")
            throw RuleError("Няма потвърден отказ от Google.");
        store.db.run("UPDATE google_sale_operations SET state = 'superseded' WHERE id = ?", oid);
        sale_change_queues::dismiss_followup(store, oid);
        store.log("rejected-change-dismissed", row->local_id, nullptr, Json(oid));
        return answer(oid, "superseded");
    });
}

// Settles an attempt whose outcome the caller does not know: either it is already queued, or its
// id is barred for good, since assert_not_retired then refuses it in submit. The test and the
// insert share one transaction, so no submit can fall between them.
Json withdraw_unaccepted(Store& store, const Json& data) {
    return store.atomic_write([&] {
        if (!identity(json::member(data, "saleId")) || !json::member(data, "payload").is_object() ||
            !json::member(data, "context").is_object())
            throw RuleError("Невалиден опит за промяна.");
        sale_change_queues::ensure_tables(store);
        const std::string id = data["saleId"].get<std::string>();
        // A queued row or follow-up is left as it is and answered as accepted, whatever state it
        // has reached since.
        if (find(store, id) || sale_change_queues::followup_state(store, id)) return answer(id, "accepted");
        // The text covers the whole of data, localSaleId included, so a second withdrawal is
        // answered as retired only for the same attempt.
        const std::string body = json::sorted(data);
        auto q = store.db.prepare("SELECT body FROM retired_google_changes WHERE id = ?");
        q.bind(1, id);
        if (q.step()) {
            if (q.text(0) != body) throw RuleError(kSameIdOtherData);
            return answer(id, "retired");
        }
        store.db.run("INSERT INTO retired_google_changes(id, body) VALUES (?, ?)", id, body);
        store.log("google-change-attempt-retired", text_of(data, "localSaleId"), nullptr, Json(id));
        return answer(id, "retired");
    });
}

}  // namespace mealtix::google_sale_changes
