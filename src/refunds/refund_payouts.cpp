/*
 * Turns a request to pay out a refund into a single stored intent. paid looks for the open queue
 * record, or builds one from the shared snapshot, runs its checks, and then has
 * payment_receipts::intent mark the record before it is saved and logged. A repeated request is
 * answered from the marks already on the record, so the order of the checks decides between an
 * answer and a refusal. paid_group first compares all its items with the stored plans and then
 * calls paid for each, inside one outer transaction.
 */
#include "refunds/refund_payouts.hpp"

#include <set>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "google/received_values.hpp"
#include "ledger/store.hpp"
#include "refunds/cash_settlement.hpp"
#include "refunds/payment_receipts.hpp"
#include "refunds/refund_queue.hpp"
#include "refunds/refund_requests.hpp"
#include "refunds/refund_sources.hpp"

namespace mealtix::refund_payouts {

namespace {

using json::flag;
using json::member;
using json::text_of;

constexpr std::string_view kGooglePrefix = "google:";
// A group of exactly 100 still passes; 101 is refused.
constexpr std::size_t kMaxGroup = 100;

// "google:r-1" and "r-1" both give "r-1", the form in which plans and shared records hold the id.
std::string bare(const std::string& request_id) {
    return request_id.starts_with(kGooglePrefix) ? request_id.substr(kGooglePrefix.size()) : request_id;
}

// A value that is no string counts as empty, so a null operator is refused like a blank one.
std::string trimmed_text(const Json& value) { return value.is_string() ? text::strip(value.get<std::string>()) : ""; }

// The open record of a refund: the one stored under the id, else the one whose plan is
// for the same request, so that "r-1" and "google:r-1" never hold two payouts.
std::optional<Json> open_refund(Store& store, const std::string& request_id) {
    if (auto record = refund_queue::open_record(store, request_id)) return record;
    // A record made by record_from keeps the caller's id, say "google:r-1", while its plan says
    // "r-1". Asking for "r-1" misses it by id and finds it here.
    const std::string wanted = bare(request_id);
    for (Json& record : refund_queue::refunds(store))
        if (text_of(member(record, "plan"), "requestId") == wanted) return std::move(record);
    return std::nullopt;
}

// The result points into the cache, so the snapshot must outlive it. Null means that the refund is
// not there.
const Json* google_record(const Json& cache, const std::string& request_id) {
    const Json& records = member(cache, "records");
    if (!records.is_array()) return nullptr;
    const std::string wanted = bare(request_id);
    for (const Json& record : records)
        if (record.is_object() && text_of(record, "requestId") == wanted) return &record;
    return nullptr;
}

// A queue record for a refund that the shared ledger confirmed and this till holds no record of.
Json record_from(const Json& google, const std::string& request_id, const std::string& op, const std::string& now) {
    Json record = Json::object();
    record["requestId"] = request_id;
    record["plan"] = google;
    const std::string processed_by = text_of(google, "operator");
    // The operator here is whoever processed the refund; the one paying it out now stands in just
    // when the shared record names nobody.
    record["operator"] = processed_by.empty() ? op : processed_by;
    const std::string created = text_of(google, "createdAt");
    record["createdAt"] = created.empty() ? now : created;
    // Carried over so that a refund already paid at another till is answered as paid instead of
    // being paid again.
    record["paidAt"] = text_of(google, "paidAt");
    record["paidBy"] = text_of(google, "paidBy");
    // Being in the shared ledger is the confirmation that paid asks for before it accepts a
    // payout.
    record["syncStatus"] = "synced";
    record["error"] = "";
    return record;
}

// -1 stands for a sum that cannot be read as an integer.
std::int64_t plan_cents(const Json& plan) { return received::integer(member(plan, "cents")).value_or(-1); }

// Name trimmed in lower case; class without white space in upper case, a lone letter in grade 1.
std::string pupil_key(const Json& object) {
    std::string cls;
    const std::string raw = object.is_object() && member(object, "className").is_string()
                                ? object["className"].get<std::string>()
                                : std::string();
    // A class that is not valid UTF-8 is left empty, since the loop below needs whole characters.
    if (text::valid_utf8(raw)) {
        std::size_t pos = 0;
        char32_t cp;
        while (pos < raw.size()) {
            const std::size_t start = pos;
            // Moves pos past one character, so the bytes from start to pos are that character and
            // are copied whole.
            text::next_code_point(raw, pos, cp);
            if (!text::is_space(cp)) cls.append(raw, start, pos - start);
        }
    }
    // Must come before the lookup, which holds capitals only: " а " becomes "А" and then "1А",
    // while "1 а" becomes "1А" directly.
    cls = text::upper(cls);
    static const std::set<std::string> lone = {"А", "Б", "В", "Г", "Д"};
    if (lone.count(cls)) cls = "1" + cls;
    // The line break keeps name and class apart in the key. White space inside the name still
    // counts; only its ends are trimmed.
    return text::lower(trimmed_text(member(object, "student"))) + "\n" + cls;
}

}  // namespace

Json paid(Store& store, const std::string& request_id, const Json& op_value, const Json& given) {
    const std::string op = trimmed_text(op_value);
    if (op.empty()) throw RuleError("Задай служител.");
    // A refusal thrown anywhere below leaves the stored rows and the log as they were.
    return store.atomic_write([&] {
        const auto cache = refund_sources::snapshot(store);
        std::optional<Json> found = open_refund(store, request_id);
        if (!found) {
            const Json* google = google_record(*cache, request_id);
            if (!google) throw RuleError("Липсва обработено връщане в запазената база.");
            // Lives in memory until the save further down, so a refund found to be paid already is
            // answered without storing a new record.
            found = record_from(*google, request_id, op, store.stamp());
        }
        Json& record = *found;
        const Json& plan = member(record, "plan");
        // Stands before the answers for repeated requests: a payout that is queued on a refund
        // since cancelled is refused, not confirmed again.
        if (json::is_true(plan, "cancelled") || flag(record, "cancellationPending"))
            throw RuleError("Връщането е анулирано или чака анулиране. Не отбелязвай изплащане.");
        if (flag(plan, "paymentReceiptUnconfirmed"))
            throw RuleError("Изплащането в Google чака сверяване на запазената разписка. Не изплащай повторно.");
        Json settlement = nullptr;
        if (!given.is_null()) {
            // The parts must fit the plan's sum, for example 160 paper and 400 cash for 560. The
            // version is asked for only with a split, so an all-cash payout goes through without
            // it.
            settlement = cash_settlement::read(given, plan_cents(plan));
            if (!received::is_one(member(*cache, "settlementVersion")))
                throw RuleError("Прихващането изисква съвместим TEST API. Не предавай пари.");
        }
        const bool pending = flag(record, "paymentPending");
        const bool confirmed = !text_of(record, "paidAt").empty();
        const Json& stored = member(record, "settlement");
        // When either side is missing, they match only if both are; otherwise the contents are
        // compared. An all-cash repeat of a split payout is thus a different payout.
        const bool same = stored.is_null() || settlement.is_null() ? stored.is_null() && settlement.is_null()
                                                                   : json::same_unordered(stored, settlement);
        if ((pending || confirmed) && !same)
            throw RuleError("Има запазено изплащане с различно прихващане. Не изплащай повторно.");
        // Confirmed is tested first, because a record may still carry the pending mark as well.
        if (confirmed) return Json{{"ok", true}, {"alreadyPaid", true}};
        if (pending) return Json{{"ok", true}, {"queued", true}};
        if (text_of(record, "syncStatus") != "synced")
            throw RuleError("Изплащането изисква вече потвърдено обработване на заявлението.");
        // Reached when a payout was marked here but is neither pending nor confirmed, as after a
        // review.
        if (flag(record, "paymentConflict") || !text_of(record, "paidLocallyAt").empty())
            throw RuleError("Изплащането вече е отбелязано местно. Не изплащай повторно.");

        // Writes the payment fields into the record, so it must run before both the save and the
        // log entry that copies them.
        payment_receipts::intent(record, op, settlement, text_of(store.config(), "device"), store.stamp());
        refund_queue::save(store, record);
        Json after = Json::object();
        for (const char* key : {"paymentOperationId", "paymentDevice", "paymentRequestedAt", "paymentExpected"})
            after[key] = record[key];
        // Logged under the record's own id, which may carry a prefix that the caller left out.
        store.log("refund-payment-requested", text_of(record, "requestId"), nullptr, after, op);
        return Json{{"ok", true}, {"queued", true}};
    });
}

// The first loop writes nothing and settles whether the items agree with the plans; the second
// pays. A refusal from paid in the second loop undoes the items before it too.
Json paid_group(Store& store, const Json& items, const Json& op) {
    if (!items.is_array() || items.empty() || items.size() > kMaxGroup) throw RuleError("Невалидна група.");
    return store.atomic_write([&] {
        const auto cache = refund_sources::snapshot(store);
        std::set<std::string> seen;
        std::string first_key;
        for (const Json& item : items) {
            if (!item.is_object() || !member(item, "requestId").is_string()) throw RuleError("Невалидна група.");
            const std::string id = item["requestId"].get<std::string>();
            // Compared without the prefix, so "google:r-1" next to "r-1" is a repeat.
            if (!seen.insert(bare(id)).second) throw RuleError("Повторено заявление.");
            const std::optional<Json> record = open_refund(store, id);
            // The plan points into record or into the cache; both stay alive to the end of this
            // pass.
            const Json* plan = record ? &member(*record, "plan") : google_record(*cache, id);
            const auto cents = received::integer(member(item, "cents"));
            // The caller's figures come from a report that may be out of date, so sum and pupil
            // must still match the plan.
            if (!plan || !plan->is_object() || json::is_true(*plan, "cancelled") || !cents ||
                *cents != plan_cents(*plan) || pupil_key(*plan) != pupil_key(item))
                throw RuleError("Сумите са променени. Обнови отчета преди изплащане.");
            // A key has its line break even for a blank pupil, so an empty first_key can only mean
            // the first item.
            if (first_key.empty()) first_key = pupil_key(item);
            if (pupil_key(item) != first_key) throw RuleError("Заявленията трябва да са за един ученик и клас.");
        }
        std::set<std::string> ids;
        for (const Json& item : items) {
            const std::string id = item["requestId"].get<std::string>();
            ids.insert(id);
            paid(store, id, op, member(item, "settlement"));
            // A payout recorded before the expected payment was kept still names what it pays.
            std::optional<Json> record = open_refund(store, id);
            // The balances carry the id under which the record is stored, which can differ from
            // the one asked for.
            if (record) ids.insert(text_of(*record, "requestId"));
            if (record && text_of(*record, "paidAt").empty() && member(*record, "paymentExpected").is_null()) {
                (*record)["paymentExpected"] = Json{
                    {"cents", item["cents"]}, {"student", member(item, "student")}, {"className", member(item, "className")}};
                refund_queue::save(store, *record);
            }
        }
        Json records = Json::array();
        // Read after the payouts, so the balances returned already show the new intents.
        for (const Json& balance : refund_requests::refund_balances(store, *cache))
            if (ids.count(text_of(balance, "requestId"))) records.push_back(balance);
        Json out = Json::object();
        out["ok"] = true;
        out["queued"] = true;
        out["records"] = std::move(records);
        out["recordedAt"] = store.stamp();
        out["operator"] = trimmed_text(op);
        return out;
    });
}

}  // namespace mealtix::refund_payouts
