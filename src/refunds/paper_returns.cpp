/*
 * Answers the paper-return methods from the profile's own ledger. Reads run in a snapshot and
 * build previews; a mutation runs in one atomic write that first looks for a stored answer under
 * its operation id, then applies the change inside a savepoint, and finally stores the answer,
 * applied or refused. The mutations rebuild the matching preview or reload the stored record and
 * compare the revision the caller saw, so a decision made on old data is refused. Refusal marks an
 * outcome to be stored and answered, while RuleError leaves the call as an exception.
 */
#include "refunds/paper_returns.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "ledger/pupils.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"
#include "refunds/cash_settlement.hpp"
#include "refunds/paper_return_state.hpp"
#include "refunds/refund_plans.hpp"
#include "refunds/refund_queue.hpp"
#include "refunds/refund_requests.hpp"

namespace mealtix::paper_returns {

namespace {

using paper_return_state::bodies;
using paper_return_state::body_of;
using paper_return_state::key_of;

using json::member;
using json::text_of;

// Both limits are needed: 60 coupons at 100000 cents each would reach 6000000, well over the total
// allowed, so process checks the sum on its own.
constexpr std::int64_t kMaxCouponCents = 100000;
constexpr std::int64_t kMaxTotalCents = 1000000;
constexpr std::size_t kMaxCoupons = 60;

// Matched exactly, case included, against the types that refund_plans::wanted reads from the
// request; one other type refuses the whole preview.
const std::set<std::string> kPaperTypes = {"Обяд", "Закуска", "Специално меню", "Пържола", "Кюфте", "Кебапче"};
const char* const kMutations[] = {"retireReturnAttempt", "processPaperReturn", "payPaperReturn", "cancelPaperReturn"};
const char* const kReads[] = {"getPaperReturnLedger", "getPaperReturnPreview", "getReturnAttemptPreview"};

bool is_mutation(const std::string& method) {
    for (const char* m : kMutations)
        if (method == m) return true;
    return false;
}

const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    const Json& value = member(object, key);
    return value.is_array() ? value : none;
}

std::optional<std::int64_t> integer(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    return value.get<std::int64_t>();
}

// ---- the tables -------------------------------------------------------------------

void create_tables(Store& store) {
    store.db.exec("CREATE TABLE IF NOT EXISTS paper_return_records (request_id TEXT PRIMARY KEY, body TEXT NOT NULL)");
    store.db.exec("CREATE TABLE IF NOT EXISTS paper_return_fences (request_id TEXT PRIMARY KEY, body TEXT NOT NULL)");
    // The payload is kept beside the result so that stored_answer can tell a true repeat from an
    // id used again with other data.
    store.db.exec(
        "CREATE TABLE IF NOT EXISTS paper_return_operations (id TEXT PRIMARY KEY, payload TEXT NOT NULL, "
        "result TEXT NOT NULL)");
    // The primary key gives each claim one owner. Nothing in this code deletes a claim, so a
    // cancelled return keeps its own.
    store.db.exec(
        "CREATE TABLE IF NOT EXISTS paper_return_claims (claim TEXT PRIMARY KEY, request_id TEXT NOT NULL)");
}


// A request has one row per table: paying or cancelling replaces the body that process wrote.
void put(Store& store, const char* table, const std::string& key, const Json& body) {
    store.db.run(std::string("INSERT INTO ") + table +
                     "(request_id, body) VALUES (?, ?) ON CONFLICT(request_id) DO UPDATE SET body = excluded.body",
                 key, json::compact_sorted(body));
}

// ---- eligibility and previews -----------------------------------------------------

bool decision_open(const Json& decision) {
    // The decision may be plain text or an object with syncStatus; in another shape it gives the
    // empty string and counts as not open.
    const std::string state = decision.is_string() ? decision.get<std::string>()
                                                   : (decision.is_object() ? text_of(decision, "syncStatus") : "");
    return state == "pending" || state == "conflict";
}

// The one refund view row of the request, checked for paper or attempt processing.
Json eligible_row(Store& store, const std::string& key, bool paper) {
    const Json cache = refund_requests::read_cache(store);
    const Json rows = refund_requests::request_rows(store, cache);
    std::optional<Json> found;
    int matches = 0;
    for (const Json& row : rows)
        if (key_of(text_of(row, "requestId")) == key) {
            // Counting instead of stopping at the first hit catches two rows whose ids fold to one
            // key, such as "google:x" and "x"; those are refused as ambiguous.
            ++matches;
            found = row;
        }
    if (matches != 1) throw RuleError("Заявлението не е намерено еднозначно. Нищо не е променено.");
    const Json& row = *found;

    // A row without recordState passes, but an empty string does not: it is neither null nor
    // "COMPLETE".
    const Json& record_state = member(row, "recordState");
    const bool state_ok = record_state.is_null() || record_state == "COMPLETE";
    if (json::truthy(member(row, "processed")) || json::truthy(member(row, "rejected")) ||
        json::truthy(member(row, "cancelled")) || !text_of(row, "reserveStatus").empty() ||
        decision_open(member(row, "decision")) || !state_ok)
        throw RuleError("Има обработване, отказ или непотвърден резултат. Първо свери операцията.");
    // " валидно " passes after stripping and upper-casing. Closing an attempt passes paper as
    // false, so a request with an invalid status can still be retired.
    if (paper && text::upper(text::strip(text_of(row, "status"))) != "ВАЛИДНО")
        throw RuleError("Невалидно заявление: нужна е отделна проверка, хартиеният режим не отменя срока.");
    // The row may not show a refund that is already queued or recorded, so the local refunds and
    // the cached records are searched by key as well.
    bool financial = false;
    for (const Json& record : refund_queue::refunds(store))
        if (key_of(text_of(record, "requestId")) == key) financial = true;
    for (const Json& record : list_of(cache, "records"))
        if (key_of(text_of(record, "requestId")) == key) financial = true;
    if (financial) throw RuleError("Има финансов запис или изпратен опит. Нужна е проверка, не ново обработване.");
    return row;
}

Json preview_head(const Json& row, const std::string& key) {
    Json out = Json::object();
    out["ok"] = true;
    out["requestId"] = key;
    out["student"] = text_of(row, "student");
    out["className"] = text_of(row, "className");
    // Digested from the whole row, not from this preview, so a change of status or decision alters
    // the revision although neither is shown here.
    out["revision"] = request_revision(row);
    return out;
}

// A wanted coupon the pupil already holds as an active electronic purchase.
bool bought_electronically(Store& store, const Json& row, const std::vector<std::pair<std::string, std::string>>& wanted) {
    Json pupil;
    try {
        // A RuleError from resolve means that no purchase can be tied to the pupil; the answer is
        // then no and the preview goes on to its other checks.
        pupil = pupils::resolve(store, member(row, "student"), member(row, "className"), false);
    } catch (const RuleError&) {
        return false;
    }
    if (!pupil.is_object()) return false;
    const std::string student = text_of(pupil, "id");
    // Only the weeks of the wanted days can hold them: the pupil-and-week index reads
    // those, not every year of the pupil's purchases.
    std::set<std::string> weeks;
    // The set folds days of one week together: 2026-03-02 and 2026-03-03 both give 2026-03-02,
    // while 2026-02-27 adds 2026-02-23 as a second week to read.
    for (const auto& [when, type] : wanted) {
        try {
            weeks.insert(clock::format_date(clock::monday_of(clock::date(when))));
        } catch (const RuleError&) {
            // A day that is no date matches no purchase.
        }
    }
    Json sales = Json::array();
    for (const std::string& week : weeks)
        for (Json& sale : store.sales(student, week)) sales.push_back(std::move(sale));
    for (const Json& sale : sales) {
        // Inactive sales do not count, and the pupil id is compared again on each sale read.
        if (!Store::active(sale) || text_of(sale, "student") != student) continue;
        std::chrono::year_month_day monday;
        try {
            monday = clock::date(text_of(sale, "week"));
        } catch (const RuleError&) {
            // A sale whose week is no date cannot be placed on a day, so it is passed over.
            continue;
        }
        const Json& days = list_of(sale, "days");
        // The index is the offset from Monday: with week 2026-03-02, index 1 is 2026-03-03.
        // Entries past Friday are ignored, and a shorter list ends the loop early.
        for (std::size_t i = 0; i < 5 && i < days.size(); ++i) {
            const std::string date = clock::format_date(clock::add_days(monday, static_cast<int>(i)));
            // One day can hold a lunch and a snack, so each is compared separately.
            std::vector<std::string> bought;
            if (!text_of(days[i], "lunch").empty()) bought.push_back(text_of(days[i], "lunch"));
            if (json::is_true(days[i], "snack")) bought.push_back(sales::kSnack);
            // Types go through refund_plans::matches, not plain equality, because a bought "Кюфте"
            // also answers a wanted "Специално меню".
            for (const auto& [when, type] : wanted)
                for (const std::string& b : bought)
                    if (when == date && refund_plans::matches(b, type)) return true;
        }
    }
    return false;
}

bool weekday(const std::string& date) {
    try {
        // iso_encoding counts Monday as 1 and Sunday as 7, so 2026-03-07, a Saturday, gives 6 and
        // fails. Text that is no date fails too instead of throwing.
        const auto d = std::chrono::weekday{std::chrono::sys_days{clock::date(date)}}.iso_encoding();
        return d >= 1 && d <= 5;
    } catch (const RuleError&) {
        return false;
    }
}

Json paper_preview(Store& store, const std::string& key) {
    const Json row = eligible_row(store, key, true);
    const auto wanted = refund_plans::wanted(text_of(row, "coupons"));
    // Checked before the shape of the list, so a request that fails both ways reports the
    // electronic purchase.
    if (bought_electronically(store, row, wanted))
        throw RuleError("Има електронна покупка за тези дни. Прегледай я; не обработвай повторно като хартиени купони.");
    // An empty list, more than 60 coupons, a weekend day or an unknown type all end in the same
    // refusal.
    bool ok = !wanted.empty() && wanted.size() <= kMaxCoupons;
    for (const auto& [date, type] : wanted) ok = ok && weekday(date) && kPaperTypes.count(type);
    if (!ok) throw RuleError("Невалидни дни или купони.");
    Json out = preview_head(row, key);
    Json coupons = Json::array();
    for (const auto& [date, type] : wanted) coupons.push_back(Json{{"date", date}, {"type", type}});
    out["coupons"] = std::move(coupons);
    // A closed electronic attempt does not stop the paper road; the closure is only shown, or null
    // when there is none.
    const auto closure = body_of(store, "paper_return_fences", key);
    out["processingAttemptClosure"] = closure ? *closure : Json();
    return out;
}

Json attempt_preview(Store& store, const std::string& key) { return preview_head(eligible_row(store, key, false), key); }

std::string preview_key(const Json& args) {
    // An argument that is not a string becomes the empty key rather than a type error from get.
    const Json& id = arg(args, 0);
    return key_of(id.is_string() ? id.get<std::string>() : std::string());
}

Json ledger(Store& store) {
    Json records = bodies(store, "paper_return_records");
    // Added to the answer only; the stored bodies do not carry it.
    for (Json& record : records) record["settlementVersion"] = 1;
    return Json{{"ok", true}, {"records", std::move(records)}, {"scope", kLocalScope}};
}

// ---- mutations --------------------------------------------------------------------

struct Refusal {
    // Deliberately unrelated to RuleError: mutate catches this type alone, undoes the change and
    // stores the message as the answer. A RuleError passes through mutate with no answer stored
    // under the operation id.
    std::string message;
};

[[noreturn]] void refuse(const char* message) { throw Refusal{message}; }

// A blank-free text of at most max code points, white space collapsed.
std::optional<std::string> filled(const Json& value, std::size_t max) {
    if (!value.is_string()) return std::nullopt;
    // The length is measured after collapsing, so "  Мария  Иванова " counts as the 13 code points
    // of "Мария Иванова". Blank text gives nullopt.
    std::string text = text::collapse(value.get<std::string>());
    if (text.empty() || text::length(text) > max) return std::nullopt;
    return text;
}

void require_revision(const Json& data, const Json& preview) {
    // The preview here was rebuilt from the current row; a different digest means the row changed
    // after the operator looked at it.
    if (member(data, "revision") != preview["revision"]) refuse("Заявлението е променено. Прегледай го отново.");
}

// A refused preview is a refusal of the mutation.
template <class F>
Json previewed(F&& fn) {
    // The previews throw RuleError because the read methods use them directly. Inside a mutation
    // the same message must become a Refusal, or it would escape without being logged and stored.
    try {
        return fn();
    } catch (const Refusal&) {
        throw;
    } catch (const RuleError& e) {
        throw Refusal{e.what()};
    }
}

// The type is part of the claim, so lunch and snack of one day are claimed apart. Name and class
// are normalised first, so that a difference in case does not open a second claim.
std::string pupil_claim(const Json& record, const Json& coupon) {
    return "pupil:" + pupils::normalized(text_of(record, "student")) + "|" +
           text::upper(text::strip(text_of(record, "className"))) + "|" + text_of(coupon, "date") + "|" +
           text_of(coupon, "type");
}

// mutate fills key and operation_id before the savepoint; apply fills op and reason once they have
// passed their checks. A refusal can therefore leave those two empty.
struct Actor {
    std::string key, op, reason, operation_id;
};

Json process(Store& store, const Json& data, const Actor& who) {
    // Runs every eligibility check again inside the write, since the caller's preview may be old
    // by now.
    const Json preview = previewed([&] { return paper_preview(store, who.key); });
    require_revision(data, preview);
    if (!json::is_true(data, "confirmedPaper")) refuse("Потвърди, че хартиените купони са предадени и проверени.");
    const Json& lines = member(data, "coupons");
    const Json& wanted = preview["coupons"];
    // Lines are paired with the wanted coupons by position, so they must come in the preview's
    // order and in the same number.
    if (!lines.is_array() || lines.size() != wanted.size()) refuse("Купоните не съвпадат със заявлението.");

    Json coupons = Json::array();
    std::set<std::string> references;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json& line = lines[i];
        if (!line.is_object() || member(line, "date") != wanted[i]["date"] || member(line, "type") != wanted[i]["type"])
            refuse("Датите и видовете не съвпадат със заявлението.");
        const auto reference = filled(member(line, "reference"), 120);
        if (!reference) refuse("Попълни служител, основание и данни за купоните.");
        const auto cents = integer(member(line, "cents"));
        if (!cents || *cents < 1 || *cents > kMaxCouponCents) refuse("Въведи проверената цена на всеки купон в центове.");
        // Folding makes "AB  12" and "ab 12" the same coupon. The folded form is what gets stored
        // and claimed, so later returns compare alike.
        const std::string folded = pupils::normalized(*reference);
        if (!references.insert(folded).second) refuse("Един хартиен купон е посочен два пъти.");
        // Cannot overflow: there are at most 60 lines of at most 100000 cents. Prices 360, 200 and
        // 450 give 1010.
        total += *cents;
        coupons.push_back(Json{{"date", wanted[i]["date"]},
                               {"type", wanted[i]["type"]},
                               {"cents", *cents},
                               {"reference", folded},
                               {"origin", "paper"}});
    }

    // Pupil and class are set before the claims are built because pupil_claim reads them from the
    // record.
    Json record = Json::object();
    record["requestId"] = who.key;
    record["student"] = preview["student"];
    record["className"] = preview["className"];
    record["coupons"] = coupons;

    // Each coupon yields a ticket claim and a pupil-day claim, so two coupons make four. Two
    // lunches on one day repeat the pupil-day claim; that is no conflict, because all lookups
    // finish before the first insert.
    std::vector<std::string> claims;
    for (const Json& c : coupons) claims.push_back("ticket:" + text_of(c, "reference"));
    for (const Json& c : coupons) claims.push_back(pupil_claim(record, c));
    for (const std::string& claim : claims) {
        // A claim found here belongs to a return processed earlier, cancelled ones included.
        auto q = store.db.prepare("SELECT 1 FROM paper_return_claims WHERE claim = ?");
        q.bind(1, claim);
        if (q.step()) refuse("Купонът или денят вече участва в хартиено връщане. Провери историята.");
    }
    if (total > kMaxTotalCents) refuse("Невалидна обща сума.");

    const Json config = store.config();
    record["cents"] = total;
    record["operator"] = who.op;
    record["reason"] = who.reason;
    record["processedAt"] = store.stamp();
    // Empty means unpaid; settle tests this field before it pays or cancels.
    record["paidAt"] = "";
    record["paidBy"] = "";
    record["paymentOperationId"] = "";
    record["settlement"] = "";
    record["cancelled"] = false;
    record["cancellation"] = nullptr;
    // From here on the revision is a counter, unlike the text digest of the request row: payment
    // and cancellation must name this number.
    record["revision"] = 1;
    record["origin"] = "paper";
    record["sourceLabel"] = kLocalLabel;
    record["tillName"] = text_of(config, "tillName");
    record["deviceId"] = text_of(config, "device");
    record["operationId"] = who.operation_id;
    // A pupil's day may be asked for twice in one request (lunch twice): one claim serves.
    for (const std::string& claim : claims)
        store.db.run("INSERT OR IGNORE INTO paper_return_claims(claim, request_id) VALUES (?, ?)", claim, who.key);
    put(store, "paper_return_records", who.key, record);
    return Json{{"ok", true}, {"record", record}};
}

Json retire(Store& store, const Json& data, const Actor& who) {
    const Json preview = previewed([&] { return attempt_preview(store, who.key); });
    require_revision(data, preview);
    Json closure;
    // A retired request stays eligible, so a second operation can come here. It receives the first
    // closure unchanged, with the operation id, operator and reason of the first.
    if (const auto kept = body_of(store, "paper_return_fences", who.key)) {
        closure = *kept;
    } else {
        closure = Json{{"state", "retired"},   {"requestId", who.key}, {"operationId", who.operation_id},
                       {"operator", who.op},   {"reason", who.reason}, {"at", store.stamp()}};
        store.db.run("INSERT OR IGNORE INTO paper_return_fences(request_id, body) VALUES (?, ?)", who.key,
                     json::compact_sorted(closure));
    }
    return Json{{"ok", true}, {"receipt", closure}};
}

Json settle(Store& store, const std::string& method, const Json& data, const Actor& who) {
    auto stored = body_of(store, "paper_return_records", who.key);
    // Revision and cents must equal the stored values and also be integers. The second test
    // matters because Json equality takes 1.0 and 1 as equal, and two missing fields as equal
    // nulls. The text "1" already fails the comparison.
    if (!stored || member(data, "revision") != member(*stored, "revision") ||
        member(data, "cents") != member(*stored, "cents") || !integer(member(data, "revision")) ||
        !integer(member(data, "cents")))
        refuse("Сумата или записът е променен. Прегледай отново.");
    Json record = *stored;
    // Payment and cancellation are both final: a paid return cannot be cancelled, nor a cancelled
    // one paid.
    if (json::truthy(member(record, "paidAt")) || json::is_true(record, "cancelled"))
        refuse("Вече е изплатено или анулирано. Не изплащай повторно.");
    const std::int64_t cents = *integer(record["cents"]);
    if (method == "payPaperReturn") {
        if (!json::is_true(data, "cashGiven")) refuse("Потвърди лично предаването на парите.");
        const Json& given = member(data, "settlement");
        // The split is checked against the recorded amount: for 1010 cents, 10 on paper and 1000
        // in cash agree. Without a settlement the field stays empty and the payment still goes
        // through.
        if (!given.is_null()) record["settlement"] = previewed([&] { return cash_settlement::read(given, cents); });
        record["paidAt"] = store.stamp();
        record["paidBy"] = who.op;
        record["paymentOperationId"] = who.operation_id;
    } else {
        // The claims are left in place, so the coupons of a cancelled return cannot enter another
        // one.
        record["cancelled"] = true;
        record["cancellation"] = Json{{"reason", who.reason}, {"operator", who.op}, {"cancelledAt", store.stamp()}};
    }
    // Moves 1 to 2, so another action prepared on revision 1 is refused.
    record["revision"] = *integer(record["revision"]) + 1;
    put(store, "paper_return_records", who.key, record);
    return Json{{"ok", true}, {"record", record}};
}

// Steps inside the savepoint: the answer of an applied mutation, or a Refusal.
Json apply(Store& store, const std::string& method, const Json& data, Actor& who) {
    if (!data.is_object()) refuse("Невалидни данни.");
    if (!text::is_identifier(who.key, 1, 160)) refuse("Липсва постоянен номер на операцията.");
    // Both texts are required for each mutation, retirement and cancellation included, and are
    // stored in their collapsed form.
    const auto op = filled(member(data, "operator"), 120);
    const auto reason = filled(member(data, "reason"), 1000);
    if (!op || !reason) refuse("Попълни служител, основание и данни за купоните.");
    who.op = *op;
    who.reason = *reason;
    Json answer;
    if (method == "retireReturnAttempt")
        answer = retire(store, data, who);
    else if (method == "processPaperReturn")
        answer = process(store, data, who);
    else if (method == "payPaperReturn" || method == "cancelPaperReturn")
        answer = settle(store, method, data, who);
    else
        refuse("Непознато действие.");
    // Added after the record was written, so these fields belong to the answer and the event, not
    // to the stored record.
    answer["applied"] = true;
    answer["operationId"] = who.operation_id;
    answer["requestId"] = who.key;
    // The event is written inside the savepoint, together with the change it reports.
    store.log("test-" + method, who.key, nullptr, answer, who.op);
    return answer;
}

std::optional<Json> stored_answer(Store& store, const std::string& id, const std::string& payload) {
    auto q = store.db.prepare("SELECT payload, result FROM paper_return_operations WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    // Thrown as RuleError, not Refusal: the id already holds an answer, which must stay as it is.
    if (q.text(0) != payload) throw RuleError("Повторен номер с различни данни.");
    return json::parse(q.text(1));
}

Json mutate(Store& store, const std::string& method, const Json& data) {
    const std::string operation_id = text_of(data, "operationId");
    // Without a usable id there is no key to keep a refusal under, so this one is thrown.
    if (!data.is_object() || !valid_operation_id(operation_id)) throw RuleError("Невалиден номер на операция.");
    // The method is part of the payload, so the same data sent to another method under one id
    // counts as different. Sorted keys make the order of fields irrelevant.
    const std::string payload = json::compact_sorted(Json::array({method, data}));
    return store.atomic_write([&]() -> Json {
        create_tables(store);
        // Must come before the checks on current state: repeating a successful processing would
        // otherwise be refused because the request is processed by now.
        if (auto stored = stored_answer(store, operation_id, payload)) return *stored;
        Actor who;
        who.operation_id = operation_id;
        who.key = key_of(text_of(data, "requestId"));
        Json answer;
        // The savepoint lets a refusal undo the mutation's own steps while the surrounding write
        // goes on to keep the refused answer.
        store.db.exec("SAVEPOINT paper_return");
        try {
            answer = apply(store, method, data, who);
            store.db.exec("RELEASE paper_return");
        } catch (const Refusal& r) {
            // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes
            // it.
            store.db.exec("ROLLBACK TO paper_return");
            store.db.exec("RELEASE paper_return");
            answer = Json{{"ok", true},        {"applied", false},        {"state", "rejected"},
                          {"operationId", operation_id}, {"requestId", who.key}, {"reason", r.message}};
            // Read from the data again because the refusal may have come before apply set who.op;
            // the event goes without an operator when the text is unusable.
            const auto op = filled(member(data, "operator"), 120);
            store.log("test-paper-action-rejected", who.key, nullptr, answer,
                      op ? std::optional<std::string>(*op) : std::nullopt);
        }
        // Reached by applied and refused answers alike, in the same write as the change, so the
        // answer and its effect are stored together.
        store.db.run("INSERT INTO paper_return_operations(id, payload, result) VALUES (?, ?, ?)", operation_id, payload,
                     json::storage(answer));
        return answer;
    });
}

}  // namespace

bool is_paper_method(const std::string& method) {
    for (const char* m : kReads)
        if (method == m) return true;
    return is_mutation(method);
}

// Missing fields enter as null, and keys are sorted, so equal rows give equal digests. A field
// outside this list, such as processingAttemptClosure, does not alter the revision: a preview
// taken before a retirement stays usable after it.
std::string request_revision(const Json& row) {
    Json fields = Json::object();
    for (const char* key : {"requestId", "student", "className", "coupons", "status", "processed", "rejected",
                            "cancelled", "recordState", "lateApproved", "decision", "reserveStatus"})
        fields[key] = member(row, key);
    return crypto::sha256_hex(json::compact_sorted(fields));
}

Json call(Store& store, const std::string& method, const Json& args, const std::filesystem::path& root,
          const platform::Env& env) {
    // Comes first, for reads as well as mutations, so a refused profile is left before the
    // ledger's tables are read or created.
    environment_guard::assert_profile(store.path, root, env);
    if (is_mutation(method)) return mutate(store, method, arg(args, 0));
    // One snapshot covers the several reads behind a preview, so rows, refunds and sales belong to
    // the same state.
    return store.read_snapshot([&]() -> Json {
        if (method == "getPaperReturnLedger") return ledger(store);
        if (method == "getPaperReturnPreview") return paper_preview(store, preview_key(args));
        if (method == "getReturnAttemptPreview") return attempt_preview(store, preview_key(args));
        throw RuleError("Непознато действие.");
    });
}


}  // namespace mealtix::paper_returns
