/*
 * Stores a job that asks the gateway to retire a purchase's unaccepted transfers, and cancels the
 * sales once a matching receipt comes back. submit runs its checks and inserts the job, with a
 * copy of each transfer, in one atomic write. drain hands pending jobs to the caller's Send,
 * checks each reply and closes the sales, and review acknowledges an outcome that left them open.
 * The sale ids inside the stored transfers tie the steps together: submit uses them to refuse
 * overlapping jobs, and drain to match the receipt and pick the sales to cancel.
 */
#include "refunds/recovery_operations.hpp"

#include <map>
#include <set>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "google/reserve_transfers.hpp"
#include "google/sale_change_queues.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_recovery.hpp"
#include "refunds/retirement_queue.hpp"

namespace mealtix::recovery_operations {

namespace {

using json::member;
using json::text_of;

// submit and drain both ask for this feature, so without it a new job is refused and a stored one
// waits unsent.
constexpr const char* kVersion = "transferRetirementVersion";
constexpr std::size_t kMaxBody = 90000;  // UTF-16 code units, as the gateway counts

bool read_only(const Json& sale) { return json::truthy(member(sale, "readOnly")); }

// The purchase of the sale: every part of its monthly purchase, else the sale alone.
std::vector<Json> group_of(Store& store, const Json& sale) {
    const std::string monthly = text_of(sale, "monthlyId");
    // A sale without a monthlyId forms a group of one, returned as the caller read it and not
    // queried again.
    if (monthly.empty()) return {sale};
    std::vector<Json> out;
    // The derived column holds the text monthlyId, under its index.
    auto q = store.db.prepare("SELECT body FROM sales WHERE monthly_id = ? ORDER BY rowid");
    q.bind(1, monthly);
    while (q.step()) out.push_back(json::parse_or_null(q.text(0)));
    return out;
}

// Every state but 'dismissed' counts as open. The table may not exist in this store, so its
// presence is checked before the statement is prepared.
bool monthly_followup_open(Store& store, const std::string& monthly_id) {
    if (monthly_id.empty() || !store.has_table("monthly_followups")) return false;
    auto q = store.db.prepare("SELECT 1 FROM monthly_followups WHERE monthly_id = ? AND state <> 'dismissed' LIMIT 1");
    q.bind(1, monthly_id);
    return q.step();
}

// Being a set, the result compares equal to a receipt's ids whatever their order.
std::set<std::string> sale_ids_of(const Json& body) {
    std::set<std::string> out;
    for (const Json& t : member(body, "transfers")) out.insert(text_of(member(t, "sale"), "id"));
    return out;
}

// Shared by a first submission and its repeat; the repeat carries the stored state, which may have
// moved past "pending".
Json answer(const std::string& id, const std::string& state) {
    return Json{{"ok", true}, {"operationId", id}, {"state", state}};
}

}  // namespace

void initialize(Store& store) { retirement_queue::initialize(store, kTable); }

// The checks run in a fixed order and the first broken rule throws, so the order decides which
// message staff see. The insert and the log entry come after the last check, so a refused request
// leaves neither.
Json submit(Store& store, const Json& data) {
    return store.atomic_write([&] {
        // 1-2
        if (!retirement_queue::feature_on(store, kVersion))
            throw RuleError("Обнови Google копието с поддръжка на безопасно приключване.");
        const Json& operation = member(data, "operationId");
        const Json& op = member(data, "operator");
        const Json& note = member(data, "note");
        // The id must pass here before it is read as a std::string below, since that read throws a
        // JSON type error on any other kind of value.
        if (!retirement_queue::operation_id(operation) || !retirement_queue::filled_within(op, 120) ||
            !retirement_queue::filled_within(note, 1000))
            throw RuleError("Задай служител, причина и номер на операцията.");
        const std::string id = operation.get<std::string>();
        const std::string sale_id = text_of(data, "saleId");
        initialize(store);
        // 3
        if (const auto stored = retirement_queue::find(store, kTable, id)) {
            // A repeat with the same sale, operator and note gets the stored state back and adds
            // no second row or log entry. This comes before the checks on the sale because a
            // finished job has already cancelled it: a late repeat must still be told "retired",
            // not refused.
            if (text_of(stored->body, "saleId") != sale_id || member(stored->body, "operator") != op ||
                member(stored->body, "note") != note)
                throw RuleError("Повторен номер с различни данни.");
            return answer(id, stored->state);
        }
        // 4
        const Json sale = sale_id.empty() ? Json() : sales::find(store, sale_id);
        if (!sale.is_object()) throw RuleError("Липсва покупка.");
        std::vector<Json> parts;
        std::set<std::string> ids;
        for (const Json& part : group_of(store, sale)) {
            const auto state = reserve::transfer_state(store, text_of(part, "id"));
            // Drops the parts that need no retirement. A part with no transfer row has no state
            // and stays in, so it is refused further down instead of being skipped silently.
            if ((state && (*state == "synced" || *state == "retired")) || json::flag(part, "transferred") ||
                read_only(part))
                continue;
            parts.push_back(part);
            ids.insert(text_of(part, "id"));
        }
        if (parts.empty())
            throw RuleError("Няма неприети части. Използвай обичайната отмяна на потвърдената покупка.");
        // With s-1 in conflict and s-2 synced in one monthly purchase, the group yields s-1 alone.
        // Choosing s-2 is refused even though its sibling qualifies.
        if (!ids.count(sale_id)) throw RuleError("Избери конфликтната неприета част.");
        // 5
        for (const auto& row : retirement_queue::all(store, kTable))
            if (row.state == "pending")
                for (const std::string& other : sale_ids_of(row.body))
                    if (ids.count(other)) throw RuleError("Проверката вече чака потвърждение.");
        // 6
        // Each part's own transfer, read by its sale id: the table holds years of sent ones.
        std::map<std::string, std::string> payloads;
        for (const Json& part : parts) {
            const auto found = reserve::stored_transfer(store, text_of(part, "id"));
            // Stricter than the filter above: a part passes only with a stored transfer that is
            // "pending" or "conflict". A missing row or any other state refuses the whole request,
            // so a purchase is never retired in part because of one unclear transfer.
            if (!found || (found->state != "pending" && found->state != "conflict"))
                throw RuleError("Има потвърдена част. Обнови и използвай обичайната отмяна на покупката.");
            payloads[text_of(part, "id")] = found->payload;
        }
        // 7
        if (sale_change_queues::active_followup(store, ids, "") || monthly_followup_open(store, text_of(sale, "monthlyId")))
            throw RuleError("Първо приключи свързаната промяна.");
        // 8
        for (const Json& part : parts) sales::assert_sale_refundable_edit(store, part, /*allow_transfer=*/true);
        // 9
        const Json config = store.config();
        Json transfers = Json::array();
        // The job carries its own parsed copy of each payload. Sending, receipt matching and
        // closing all read that copy, so they agree on the set of sales even if the transfers
        // table changes meanwhile.
        for (const Json& part : parts) transfers.push_back(json::parse(payloads[text_of(part, "id")]));
        Json body = Json::object();
        body["kind"] = "retire";
        body["operationId"] = id;
        body["saleId"] = sale_id;
        body["operator"] = op;
        body["note"] = note;
        body["deviceId"] = text_of(config, "device");
        body["tillName"] = text_of(config, "tillName");
        body["transfers"] = std::move(transfers);
        // Measured over the whole serialized job, after every field is set. A character outside
        // the basic plane takes two units, so 45000 emoji would use up the limit by themselves.
        if (text::utf16_length(json::sorted(body)) > kMaxBody)
            throw RuleError("Историята е твърде голяма. Нужна е отделна проверка.");
        // 10
        retirement_queue::insert(store, kTable, id, body);
        store.log("transfer-retirement-requested", sale_id, nullptr, body, op.get<std::string>());
        return answer(id, "pending");
    });
}

// Supplies the queue with three steps: send the body, check the reply, close the sales. A throw
// from check or close leaves the row pending, so a later drain sends the same job again under the
// same operation id.
void drain(Store& store, const Send& send) {
    if (!retirement_queue::feature_on(store, kVersion)) return;
    retirement_queue::Delivery delivery;
    delivery.send = [&send](Store& s, const retirement_queue::Row& row) { return send(s, row.body); };
    delivery.check = [](const retirement_queue::Row& row, const Json& reply) {
        const std::string state = text_of(reply, "state");
        // The reply must echo the row's own id and name one of three final states. Anything else,
        // such as "pending", is no result and the job stays open.
        if (text_of(reply, "operationId") != row.id || (state != "retired" && state != "applied" && state != "conflict"))
            throw RuleError("Няма потвърден резултат от приключването.");
        const Json& confirmed = member(reply, "saleIds");
        // Every member must name a sale: a list with anything else is no receipt for them.
        std::set<std::string> named;
        bool texts = confirmed.is_array();
        if (texts)
            for (const Json& id : confirmed) {
                texts = texts && id.is_string();
                if (id.is_string()) named.insert(id.get<std::string>());
            }
        // Both conditions matter. For a job on s-1, the list ["s-1", 5] collects just {s-1}, which
        // equals the expected set, and is refused because 5 is not text. An empty list fails on
        // the set comparison.
        if (!texts || named != sale_ids_of(row.body)) throw RuleError("Потвърдени са други покупки.");
    };
    delivery.close = [](Store& s, const retirement_queue::Row& row, const Json& reply) {
        const std::string who = text_of(row.body, "operator");
        for (const Json& transfer : member(row.body, "transfers")) {
            const std::string sale_id = text_of(member(transfer, "sale"), "id");
            // The sale is read again because it may have changed between the request and the
            // receipt, and the same edit rule as in submit is applied to its current state.
            const Json before = sales::find(s, sale_id);
            if (!before.is_object()) throw RuleError("Липсва покупка.");
            sales::assert_sale_refundable_edit(s, before, /*allow_transfer=*/true);
            // A transfer confirmed in the meantime contradicts the receipt. Throwing before the
            // write keeps the sale as it is.
            if (json::flag(before, "transferred"))
                throw RuleError("Покупката има ново потвърждение. Нужно е сверяване.");
            Json after = before;
            after["status"] = "cancelled";
            const Json& revision = member(before, "revision");
            // A missing or non-integer revision counts as 0 and becomes 1; a stored 1 becomes 2.
            after["revision"] = (revision.is_number_integer() ? revision.get<std::int64_t>() : 0) + 1;
            sales::write_copy(s, after);
            reserve::retire_transfer(s, sale_id, reply);
            s.log("cancel", sale_id, before, after, who);
        }
    };
    retirement_queue::drain(store, kTable, delivery);
}

// A row that is still pending is refused with the not_settled text. The log entry is filed under
// the sale chosen at submission and keeps the receipt beside the note.
Json review(Store& store, const std::string& id, const Json& op, const Json& note) {
    retirement_queue::Review how;
    how.not_settled = "Резултатът още не е потвърден.";
    how.log = [](Store& s, const retirement_queue::Row& row, const std::string& who, const std::string& text) {
        s.log("transfer-retirement-reviewed", text_of(row.body, "saleId"), row.receipt,
              Json{{"note", text}, {"operator", who}}, who);
    };
    return retirement_queue::review(store, kTable, id, op, note, how);
}

namespace {

// One open device operation in the overview's item shape.
Json device_item(const char* kind, const retirement_queue::Row& row) {
    const Json& body = row.body;
    const bool pending = row.state == "pending";
    const std::string error = text_of(row.receipt, "error");
    Json item = Json::object();
    item["kind"] = kind;
    // The prefix makes the key differ from a plain sale id and between kinds, as in
    // "retirement:retire-0001". The sale itself is in targetSaleId.
    item["saleId"] = std::string(kind) + ":" + row.id;
    item["requestId"] = !text_of(body, "localRequestId").empty() ? text_of(body, "localRequestId")
                                                                  : text_of(body, "requestId");
    item["operationId"] = row.id;
    item["targetSaleId"] = text_of(body, "saleId");
    // Bodies built by submit hold no request id, so a retirement is named by its saleId.
    item["name"] = !text_of(body, "requestId").empty() ? text_of(body, "requestId") : text_of(body, "saleId");
    item["className"] = "";
    item["week"] = "";
    item["created"] = "";
    item["day"] = "";
    item["cents"] = 0;
    // Every state but "pending" shows as "conflict", "applied" included, because both wait for a
    // person.
    item["state"] = pending ? "pending" : "conflict";
    // Pending wins over any stored error; a settled row shows its error if it has one, else the
    // fixed advice.
    item["label"] = pending            ? "Резултатът се проверява"
                    : !error.empty()   ? error
                                       : "Покупката е приета. Обнови и използвай обичайната отмяна.";
    item["error"] = error;
    item["operator"] = text_of(body, "operator");
    item["tillName"] = text_of(body, "tillName");
    return item;
}

}  // namespace

// Items come out grouped by table in the order of the calls below. States not listed, such as
// "retired" and "reviewed", drop out, which is how an operation leaves the list.
Json overview(Store& store) {
    Json out = Json::array();
    const auto add = [&](const char* table, const char* kind, std::initializer_list<const char*> states) {
        for (const auto& row : retirement_queue::all(store, table))
            for (const char* state : states)
                if (row.state == state) out.push_back(device_item(kind, row));
    };
    add(kTable, "retirement", {"pending", "conflict", "applied"});
    // The archive's operations share the shape; an applied archive needs no one.
    add("request_archive_operations", "archive", {"pending", "conflict"});
    add(refund_recovery::kTable, "refund-attempt", {"pending", "conflict", "applied"});
    return out;
}

// Only rows awaiting a result count; a conflict waiting for review does not.
bool pending(Store& store) { return retirement_queue::any_pending(store, kTable); }

Json rows(Store& store) { return retirement_queue::rows(store, kTable); }

}  // namespace mealtix::recovery_operations
