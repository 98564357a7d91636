/*
 * Takes a refund from the confirmed amount to the shared ledger and, if asked, through its
 * cancellation. Staff actions (process, cancel, recheck_processing) just change the stored record
 * inside one write transaction; nothing is sent there. drain later walks the stored refunds,
 * submits the steps that are due and writes the outcome back. A record's syncStatus goes from
 * "pending" to "synced" or "conflict", while cancellationPending and paymentPending mark further
 * steps. A repeated step is submitted under the same operation id, so ids must stay stable between
 * attempts.
 */
#include "refunds/refund_processing.hpp"

#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "google/google_sale_changes.hpp"
#include "google/received_values.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "refunds/payment_receipts.hpp"
#include "refunds/refund_plans.hpp"
#include "refunds/refund_requests.hpp"
#include "refunds/refund_sources.hpp"
#include "refunds/return_decision_queue.hpp"

namespace mealtix::refund_processing {

namespace {

using json::is_true;
using json::member;
using json::text_of;

constexpr const char* kNotPaidOnly = "Анулиране е позволено само за потвърдено, неизплатено връщане.";
constexpr const char* kNeedsCheck = "Нужно е сверяване на връщането.";

const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    const Json& value = member(object, key);
    return value.is_array() ? value : none;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string device_of(Store& store) { return text_of(store.config(), "device"); }

// The same text gives the same id, which is what lets a repeated step be submitted under its
// earlier identity.
std::string mac(const std::string& text) { return "mac_" + crypto::sha256_hex(text); }

// The ledger's sales that a plan names (by remote id, or id without one).
std::vector<Json> sales_named(Store& store, const std::set<std::string>& sale_ids) {
    std::vector<Json> out;
    // No ids means no sales, so the query is not run.
    if (sale_ids.empty()) return out;
    Json ids = Json::array();
    for (const std::string& id : sale_ids) ids.push_back(id);
    // The ids travel as one JSON array that json_each unfolds, so the statement stays the same for
    // any number of them. json_valid keeps json_extract away from a body that is not JSON.
    auto q = store.db.prepare(
        "SELECT body FROM sales WHERE id IN (SELECT value FROM json_each(?1)) "
        "OR (json_valid(body) AND json_extract(body, '$.remoteId') IN (SELECT value FROM json_each(?1)))");
    q.bind(1, json::compact(ids));
    while (q.step()) {
        Json sale = json::parse_or_null(q.text(0));
        // The query is wider than needed, as it also finds a sale by its local id when it has a
        // different remote id. The check on google_id drops such a sale.
        if (sale.is_object() && sale_ids.count(sale_view::google_id(sale))) out.push_back(std::move(sale));
    }
    return out;
}

std::set<std::string> sale_ids_of(const Json& plan) {
    std::set<std::string> ids;
    for (const Json& coupon : list_of(plan, "coupons")) ids.insert(text_of(coupon, "saleId"));
    return ids;
}

// The open change and follow-up guard over the plan's purchases, by their Google and
// their local ids alike.
void assert_no_open_change(Store& store, const Json& plan) {
    // The plan knows purchases by their Google id, while an open change may name the local row.
    // For a sale stored as "google-sale:g-1" with remote id "g-1", both ids are checked.
    std::set<std::string> ids = sale_ids_of(plan);
    for (const Json& sale : sales_named(store, ids)) ids.insert(text_of(sale, "id"));
    google_sale_changes::assert_not_pending(store, ids);
}

// Monthly purchases are not sold by this till yet, so no coupon of a plan can wait for
// a monthly cancellation.
void assert_no_monthly_cancellation(Store&, const Json&) {}

// A refund waits while its request's decision has not reached the gateway.
bool decision_waits(Store& store, const std::string& request_id) { return return_decision_queue::waits(store, request_id); }
void drain_decisions(Store& store, const refund_queue::Submit& submit) { return_decision_queue::drain(store, submit); }

// [cents, [saleId, date, dayIndex, type, cents] per coupon]: what a cancellation must
// have seen unchanged.
Json signature(const Json& plan) {
    // Coupons are listed in plan order, so the same coupons in another order count as a change.
    // One lunch gives [360, ["s-1", "2026-03-04", 2, "Обяд", 360]]. Origin, pupil and class are
    // not compared.
    Json out = Json::array();
    out.push_back(member(plan, "cents"));
    for (const Json& coupon : list_of(plan, "coupons"))
        out.push_back(Json::array({member(coupon, "saleId"), member(coupon, "date"), member(coupon, "dayIndex"),
                                   member(coupon, "type"), member(coupon, "cents")}));
    return out;
}

// Carries the same values as signature, but by name. The origin stays behind, since it just serves
// this side's check of the purchases.
Json preview_of(const Json& plan) {
    Json coupons = Json::array();
    for (const Json& coupon : list_of(plan, "coupons"))
        coupons.push_back(Json{{"saleId", member(coupon, "saleId")},
                               {"date", member(coupon, "date")},
                               {"dayIndex", member(coupon, "dayIndex")},
                               {"type", member(coupon, "type")},
                               {"cents", member(coupon, "cents")}});
    Json out = Json::object();
    out["cents"] = member(plan, "cents");
    out["coupons"] = std::move(coupons);
    return out;
}

// A missing row and a body that is not a JSON object are refused alike.
Json local_request(Store& store, const std::string& id) {
    auto q = store.db.prepare("SELECT body FROM requests WHERE id = ?");
    q.bind(1, id);
    Json request = q.step() ? json::parse_or_null(q.text(0)) : Json();
    if (!request.is_object()) throw RuleError("Липсва местното заявление на връщането.");
    return request;
}

// The local request as the shared ledger takes it: one day per date, in order of
// first appearance.
Json manual_of(Store& store, const Json& record) {
    // The pupil and the request id come from the plan, the days and the late mark from the stored
    // request. Items "Обяд" and "Закуска" on 2026-03-02 become one day with lunch "Обяд" and snack
    // true.
    const Json& plan = member(record, "plan");
    const Json request = local_request(store, text_of(record, "requestId"));
    Json days = Json::array();
    std::vector<std::string> order;
    for (const Json& item : list_of(request, "items")) {
        const std::string date = text_of(item, "date");
        const std::string menu = text_of(item, "menu");
        // Points into days and is looked up anew for each item, because push_back may move the
        // elements. That is also why it is set after the push_back below.
        Json* day = nullptr;
        for (Json& d : days)
            if (d["date"] == date) day = &d;
        if (!day) {
            days.push_back(Json{{"date", date}, {"lunch", ""}, {"snack", false}});
            day = &days.back();
        }
        // A dish of the special group is sent under the group's name and not its own.
        if (menu == sales::kSnack)
            (*day)["snack"] = true;
        else if (menu == "Обяд")
            (*day)["lunch"] = "Обяд";
        else if (refund_requests::fold(menu) == refund_requests::kSpecialGroup)
            (*day)["lunch"] = refund_requests::kSpecialGroup;
    }
    Json out = Json::object();
    out["requestId"] = member(plan, "requestId");
    out["student"] = member(plan, "student");
    out["className"] = member(plan, "className");
    out["operatorName"] = text_of(record, "operator");
    out["allowLate"] = is_true(request, "late");
    out["days"] = std::move(days);
    return out;
}

bool local_request_id(const std::string& request_id) { return !request_id.starts_with(refund_plans::kGooglePrefix); }

// The record's writer during one drain: saves only what changed since it was read, so
// an unchanged record never overwrites what staff stored meanwhile.
struct Saver {
    Store& store;
    // The state last known to be stored. Updating it after each save makes a repeated call with
    // the same record do nothing.
    Json saved;
    void operator()(const Json& record) {
        if (record == saved) return;
        refund_queue::save(store, record);
        saved = record;
    }
};

// A "conflict" receipt of processing or cancellation fails the step with its text.
void refuse_conflict(const Json& receipt) {
    if (text_of(receipt, "state") != "conflict") return;
    const std::string error = text_of(receipt, "error");
    throw RuleError(error.empty() ? kNeedsCheck : error);
}

// Next goes on with the following refund; Stop ends the whole drain.
enum class Flow { Next, Stop };

// Runs the due steps in a fixed order: processing, cancellation, payment. A step that is not
// confirmed returns at once, so a later one never runs ahead of it. A RuleError leaves to drain,
// which decides between trying again later and a conflict.
Flow deliver_record(Store& store, Json& record, const Json& cache, const refund_queue::Submit& submit, Saver& save) {
    const std::string id = text_of(record, "requestId");
    if (text_of(record, "syncStatus") == "pending") {
        // A request made at the till has no row in the shared ledger, so it is sent only once the
        // cache reports support for such requests. Until then the record stays pending with a text
        // for staff.
        if (local_request_id(id) && !received::is_one(member(cache, "manualRequestsVersion"))) {
            record["error"] = "Нужно е обновяване на Google връзката за местни заявления.";
            save(record);
            return Flow::Next;
        }
        // False here means wait and try at the next drain. A coupon that no longer agrees with its
        // purchase makes the call throw instead, and drain records a conflict.
        if (!purchases_ready_for_google(store, member(record, "plan"))) {
            record["error"] = "Чака прехвърляне на локалните покупки в Google. Не изплащай сума.";
            save(record);
            return Flow::Next;
        }
        const std::string op = operation_id(store, record, "process");
        const Json receipt = submit(op, job(store, record, "process"));
        // The receipt is kept whatever it says: a later attempt asks under the same identity.
        record["processReceipt"] = receipt;
        // Stored together with the receipt before refuse_conflict can throw, so both survive a
        // refused step.
        record["processOperationId"] = op;
        save(record);
        refuse_conflict(receipt);
        // A receipt still "pending" leaves syncStatus as it is, and the next drain submits the
        // same operation again.
        if (text_of(receipt, "state") != "applied") return Flow::Next;
        record["syncStatus"] = "synced";
        record["error"] = "";
        // Saved before the cancellation is tried: if the connection drops there, drain returns
        // without saving, and the confirmed processing would be lost.
        save(record);
    }
    if (is_true(record, "cancellationPending")) {
        // Without support for cancellations the mark stays and is tried at a later drain. The
        // payment step is skipped as well.
        if (!received::is_one(member(cache, "refundCancellationVersion"))) return Flow::Next;
        const Json receipt = submit(operation_id(store, record, "cancel"), job(store, record, "cancel"));
        refuse_conflict(receipt);
        if (text_of(receipt, "state") != "applied") return Flow::Next;
        record["cancellationPending"] = false;
        // Set after the receipt says "applied", never when the cancellation is requested. From
        // then on preview refuses the request and cancel answers alreadyCancelled.
        record["plan"]["cancelled"] = true;
        record["plan"]["cancellation"] = Json{{"reason", text_of(record, "cancellationReason")},
                                              {"operator", text_of(record, "cancellationOperator")},
                                              {"cancelledAt", text_of(record, "cancellationCreatedAt")}};
    }
    // A payment in conflict or already reviewed is not sent again by itself.
    if (is_true(record, "paymentPending") && !json::flag(record, "paymentConflict") &&
        !json::flag(record, "paymentReviewedAt")) {
        if (payment_receipts::deliver(store, record, cache, submit) == payment_receipts::Delivered::Stop) {
            // The delivery may have changed the record, so it is saved before the drain ends.
            save(record);
            return Flow::Stop;
        }
    }
    save(record);
    return Flow::Next;
}

}  // namespace

// Queues the refund and sends nothing. The plan passed in is what the user confirmed; the one
// stored is computed again here and must equal it.
Json process(Store& store, const std::string& request_id, const Json& plan, const std::string& op,
             const platform::Env& env) {
    const std::string who = text::strip(op);
    if (who.empty()) throw RuleError("Задай служител.");
    return store.atomic_write([&]() -> Json {
        assert_no_monthly_cancellation(store, plan);
        assert_no_open_change(store, plan);
        // Joins this transaction, so no sale or refund can change between the comparison and the
        // save.
        const Json fresh = refund_plans::preview(store, request_id, env);
        // A second press or a repeated call ends here with success and no second record.
        if (is_true(fresh, "existing")) return Json{{"ok", true}, {"alreadyProcessed", true}};
        // The order of members does not matter, but their values do: a changed price, purchase or
        // origin sends the user back to review the amount.
        if (!json::same_unordered(fresh, plan)) throw RuleError("Покупките са променени. Прегледай отново сумата.");

        // An earlier record under this request is kept whole inside the new one, as the save below
        // is made under the same request id.
        const auto previous = refund_queue::stored_record(store, request_id);
        const std::string plan_id = text_of(fresh, "requestId");
        Json record = Json::object();
        // uid makes the id differ from that of an earlier attempt at the same request. It is made
        // once and stored, and operation_id returns the stored value on every retry.
        record["processOperationId"] = mac(device_of(store) + "|process|" + plan_id + "|" + uid());
        record["previousAttempts"] = previous ? Json::array({*previous}) : Json::array();
        // Keeps the "google:" prefix, unlike the id inside the plan. The prefix is how
        // local_request_id later tells the two kinds apart.
        record["requestId"] = request_id;
        record["plan"] = fresh;
        record["operator"] = who;
        record["createdAt"] = store.stamp();
        record["paidAt"] = "";
        record["paidBy"] = "";
        // This is what makes the next drain submit the refund.
        record["syncStatus"] = "pending";
        record["error"] = "";
        refund_queue::save(store, record);
        return Json{{"ok", true}, {"queued", true}};
    });
}

// Works in two calls. The first, without an amount, stores nothing and returns the plan with its
// total; the second repeats the total and queues the refund.
Json process_confirmed(Store& store, const Json& body, const platform::Env& env) {
    const std::string employee = store.employee();
    const std::string id = text_of(body, "id");
    const Json plan = refund_plans::preview(store, id, env);
    const Json& confirmed = member(body, "confirmedAmount");
    // For a plan of 360, just the whole number 360 passes. A missing amount, 350 or 360.0 asks
    // again with the current plan.
    if (!confirmed.is_number_integer() || confirmed != plan["cents"]) {
        Json out = Json::object();
        out["requiresConfirmation"] = true;
        out["amount"] = plan["cents"];
        out["plan"] = plan;
        return out;
    }
    return process(store, id, plan, employee, env);
}

// Here the caller sends back the whole plan it showed, and not just the amount. An id that is not
// text becomes empty and is left to preview to refuse.
Json mark_processed(Store& store, const Json& args, const platform::Env& env) {
    const Json& id = arg(args, 0);
    const std::string request_id = id.is_string() ? id.get<std::string>() : std::string();
    const Json plan = refund_plans::preview(store, request_id, env);
    if (!json::same_unordered(arg(args, 1), plan))
        throw RuleError("Прегледай купоните и потвърди проверената сума преди обработване.");
    return process(store, request_id, plan, text_of(store.config(), "employee"), env);
}

// Records the wish to cancel; the plan counts as cancelled after drain receives an "applied"
// receipt. Calling it again while the wish is waiting or once it is done gives success and changes
// nothing.
Json cancel(Store& store, const std::string& request_id, const std::string& reason, const std::string& op,
            const Json& plan) {
    // Emptiness is judged after stripping, but the lengths are those of the text as given, blanks
    // included.
    if (text::strip(reason).empty() || text::length(reason) > 1000 || text::strip(op).empty() ||
        text::length(op) > 120)
        throw RuleError("Задай служител и причина (до 1000 символа).");
    return store.atomic_write([&]() -> Json {
        auto record = refund_queue::open_record(store, request_id);
        const auto cache = refund_sources::snapshot(store);
        // Points into the cache snapshot, which the shared pointer above keeps alive until the
        // transaction ends.
        const Json* shared = nullptr;
        for (const Json& entry : list_of(*cache, "records")) {
            const std::string id = text_of(entry, "requestId");
            if (id == request_id || refund_plans::kGooglePrefix + id == request_id) {
                shared = &entry;
                break;
            }
        }
        if (!record && !shared) throw RuleError("Липсва потвърдено връщане от Google.");
        // A refund known from the shared records alone gets a local record made from it, marked
        // "synced" because the ledger already has it. It is stored only if all the checks below
        // pass.
        if (!record) {
            Json made = Json::object();
            made["requestId"] = request_id;
            made["plan"] = *shared;
            made["operator"] = text_of(*shared, "operator");
            const std::string created = text_of(*shared, "createdAt");
            made["createdAt"] = created.empty() ? store.stamp() : created;
            made["paidAt"] = text_of(*shared, "paidAt");
            made["paidBy"] = text_of(*shared, "paidBy");
            made["syncStatus"] = "synced";
            made["error"] = "";
            record = std::move(made);
        }
        if (is_true(member(*record, "plan"), "cancelled") || (shared && is_true(*shared, "cancelled")))
            return Json{{"ok", true}, {"alreadyCancelled", true}};
        if (is_true(*record, "cancellationPending")) return Json{{"ok", true}, {"queued", true}};
        // The refund must be confirmed and unpaid on both sides. A payment noted locally and not
        // yet sent blocks the cancellation just as a shared one does.
        if (text_of(*record, "syncStatus") != "synced" || !text_of(*record, "paidAt").empty() ||
            json::flag(*record, "paidLocallyAt") || is_true(*record, "paymentPending") ||
            (shared && !text_of(*shared, "paidAt").empty()))
            throw RuleError(kNotPaidOnly);
        // The plan that the user looked at must still be the recorded one in total, coupons and
        // their order.
        if (!plan.is_object() || signature(plan) != signature(member(*record, "plan")))
            throw RuleError("Връщането е променено. Обнови и прегледай отново.");

        (*record)["cancellationPending"] = true;
        (*record)["cancellationReason"] = text::strip(reason);
        (*record)["cancellationOperator"] = text::strip(op);
        (*record)["cancellationCreatedAt"] = store.stamp();
        refund_queue::save(store, *record);
        store.log("refund-cancellation-request", request_id, nullptr, Json{{"reason", reason}, {"operator", op}});
        return Json{{"ok", true}, {"queued", true}};
    });
}

// Puts a refund refused at processing back in the queue. The stored operation id stays, so the
// next drain asks about the same operation and does not start a new one. Conflicts of payment or a
// waiting cancellation are turned away.
Json recheck_processing(Store& store, const std::string& request_id) {
    return store.atomic_write([&]() -> Json {
        auto record = refund_queue::open_record(store, request_id);
        if (!record || text_of(*record, "syncStatus") != "conflict" || json::flag(*record, "paymentOperationId") ||
            is_true(*record, "cancellationPending") || json::flag(*record, "paidAt"))
            throw RuleError("Използвай прегледа на конкретната финансова операция.");
        // An accepted processing must not be queued again. This also stops a refund whose
        // cancellation ended in conflict after its processing was accepted, since drain clears its
        // cancellationPending.
        if (text_of(member(*record, "processReceipt"), "state") == "applied")
            throw RuleError("Обработването е прието. Обнови Google копието.");
        (*record)["syncStatus"] = "pending";
        (*record)["error"] = "Резултатът се проверява";
        refund_queue::save(store, *record);
        return Json{{"ok", true}};
    });
}

// Has three outcomes: true when the purchases can be named to the shared ledger, false when their
// transfer is not finished, and a RuleError when a transferred purchase no longer agrees with the
// coupon.
bool purchases_ready_for_google(Store& store, const Json& plan) {
    std::vector<const Json*> own;
    std::set<std::string> ids;
    for (const Json& coupon : list_of(plan, "coupons"))
        if (text_of(coupon, "origin") != "google") {
            own.push_back(&coupon);
            ids.insert(text_of(coupon, "saleId"));
        }
    // Coupons of Google origin need no transfer, so a plan made of them alone is ready.
    if (own.empty()) return true;

    const std::vector<Json> named = sales_named(store, ids);
    // Names and classes are compared without regard to case or repeated blanks, so a difference in
    // typing is not taken for a changed purchase.
    const auto same = [](const std::string& a, const std::string& b) {
        return text::casefold(text::collapse(a)) == text::casefold(text::collapse(b));
    };
    for (const Json* coupon : own) {
        const std::string sale_id = text_of(*coupon, "saleId");
        if (text_of(*coupon, "origin") != "local") return false;
        const Json* sale = nullptr;
        int found = 0;
        for (const Json& s : named)
            if (sale_view::google_id(s) == sale_id) {
                sale = &s;
                ++found;
            }
        // Exactly one sale must carry the id, and it must be transferred, closed to editing and
        // known by that same remote id. Anything less counts as not ready yet, not as an error.
        if (found != 1 || !is_true(*sale, "transferred") || !is_true(*sale, "readOnly") ||
            text_of(*sale, "remoteId") != sale_id)
            return false;

        const Json& days = member(*sale, "days");
        const Json& day_index = member(*coupon, "dayIndex");
        const std::string type = text_of(*coupon, "type");
        // The order of the conditions matters: the grade and the day index are tested to be whole
        // numbers before they are read, and the index is held within the days before it is used
        // below.
        bool fits = text_of(*sale, "status") == "active" && !is_true(*sale, "missing") &&
                    same(text_of(*sale, "name"), text_of(plan, "student")) &&
                    member(*sale, "grade").is_number_integer() &&
                    same(std::to_string(member(*sale, "grade").get<std::int64_t>()) + text_of(*sale, "letter"),
                         text_of(plan, "className")) &&
                    day_index.is_number_integer() && days.is_array() && day_index.get<std::int64_t>() >= 0 &&
                    day_index.get<std::int64_t>() < static_cast<std::int64_t>(days.size());
        if (fits) {
            const auto index = day_index.get<std::int64_t>();
            try {
                // The date is derived again from the week: 2026-03-02 with index 2 must give the
                // coupon's 2026-03-04.
                fits = clock::format_date(clock::add_days(clock::date(text_of(*sale, "week")), static_cast<int>(index))) ==
                       text_of(*coupon, "date");
            } catch (const RuleError&) {
                fits = false;
            }
            const Json& day = days[static_cast<std::size_t>(index)];
            fits = fits && (type == sales::kSnack ? is_true(day, "snack") : text_of(day, "lunch") == type);
            // The purchase must still charge what the plan refunds, so a price changed after
            // planning is caught before anything is sent.
            fits = fits && member(member(*sale, "prices"), type.c_str()) == member(*coupon, "cents");
        }
        if (!fits) throw RuleError("Прехвърленият купон е променен или анулиран. Нужно е сверяване на връщането.");
    }
    assert_no_monthly_cancellation(store, plan);
    return true;
}

// A cancellation has no id stored in the record, so it is derived from the device, the action and
// the plan's request id. Those do not change between attempts, and the id comes out the same each
// time.
std::string operation_id(Store& store, const Json& record, const std::string& action) {
    if (action == "process") {
        const std::string stored = text_of(record, "processOperationId");
        if (!stored.empty()) return stored;
    }
    return mac(device_of(store) + "|" + action + "|" + text_of(member(record, "plan"), "requestId"));
}

Json job(Store& store, const Json& record, const std::string& action) {
    const Json& plan = member(record, "plan");
    Json out = Json::object();
    out["action"] = action;
    out["requestId"] = member(plan, "requestId");
    // The person who cancels may differ from the one who processed the refund, so each action
    // names its own.
    if (action == "cancel") {
        out["operator"] = text_of(record, "cancellationOperator");
        out["reason"] = text_of(record, "cancellationReason");
    } else {
        out["operator"] = text_of(record, "operator");
        // Just a request made at the till sends its contents along; a Google request is already a
        // row in the shared ledger.
        if (local_request_id(text_of(record, "requestId"))) out["manual"] = manual_of(store, record);
    }
    out["preview"] = preview_of(plan);
    return out;
}

// The reply must repeat the operation id it was asked with, so an answer to another operation is
// not taken for this one. The result refers to the reply itself and is valid only as long as that
// lives.
const Json& checked_receipt(const Json& reply, const std::string& operation_id, const char* refusal) {
    const std::string state = text_of(reply, "state");
    if (text_of(reply, "operationId") != operation_id || (state != "pending" && state != "applied" && state != "conflict"))
        throw RuleError(refusal);
    return reply;
}

// The function returned refers to the store, which must outlive it, and shares ownership of the
// connection.
refund_queue::Submit gateway_submit(Store& store, std::shared_ptr<const apps_script_api::Connection> connection) {
    return [&store, connection](const std::string& operation_id, const Json& job) {
        Json args = Json::object();
        args["operationId"] = operation_id;
        args["job"] = job;
        const Json reply = apps_script_api::remote(store, "submit", args, *connection);
        // A decision's receipt is refused in the decision's own words.
        const std::string action = text_of(job, "action");
        const bool decision = action == "resolve" || action == "reject";
        // The lambda returns by value, so the receipt is copied before the local reply goes away.
        return checked_receipt(reply, operation_id, decision ? return_decision_queue::kBadReceipt : kBadQueueReceipt);
    };
}

// Decisions go first, since a refund whose decision still waits is passed over below. Refunds then
// go one at a time: a refused one is marked and the next is tried, while a lost connection ends
// the run.
void drain(Store& store, const refund_queue::Submit& submit) {
    drain_decisions(store, submit);
    const auto cache = refund_sources::snapshot(store);
    for (const Json& listed : refund_queue::refunds(store)) {
        const std::string id = text_of(listed, "requestId");
        // The list gives the order; the body is read afresh, as staff may have changed it.
        auto fresh = refund_queue::open_record(store, id);
        // A conflict is not tried again by itself; recheck_processing puts such a refund back to
        // "pending".
        if (!fresh || decision_waits(store, id) || text_of(*fresh, "syncStatus") == "conflict") continue;
        Json record = *fresh;
        // Starts from the same body as the working record, so a refund that needs nothing is not
        // written at all.
        Saver save{store, *fresh};
        try {
            if (deliver_record(store, record, *cache, submit, save) == Flow::Stop) return;
        } catch (const RuleError& e) {
            const std::string message = e.what();
            // A lost connection is known by its type or by these words in the message. Rewording
            // such a message would turn a passing outage into a conflict.
            const bool lost = dynamic_cast<const GoogleConnectionError*>(&e) != nullptr ||
                              contains(message, "Няма потвърдена връзка") || contains(message, "изключена");
            // This branch is for a payment already given an operation id. A lost connection leaves
            // it pending with the error noted, while a refusal marks just the payment and leaves
            // syncStatus alone.
            if (json::flag(record, "paymentOperationId") && is_true(record, "paymentPending")) {
                if (lost) {
                    record["paymentError"] = message;
                    save(record);
                    return;
                }
                payment_receipts::conflict(record, message, nullptr);
                save(record);
                continue;
            }
            // Nothing is written here, so the record stays as last saved, and it and the remaining
            // ones wait for the next drain.
            if (lost) return;
            // The gateway or a check refused the step. Marking the conflict keeps later drains
            // from repeating it, and the loop goes on with the next refund.
            record["syncStatus"] = "conflict";
            record["error"] = message;
            record["cancellationPending"] = false;
            save(record);
        }
    }
}

}  // namespace mealtix::refund_processing
