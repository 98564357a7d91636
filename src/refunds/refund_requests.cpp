/*
 * Accepts new refund requests, checks their coupons against purchases and builds the list of
 * refunds shown to staff. request and add_manual validate a whole request first and store it
 * through insert, which also logs it. view_rows merges local requests, cached Google rows, the
 * refund queue, decisions, archive and paper state in a fixed order, since later steps overwrite
 * fields set by earlier ones; view and return_view wrap its rows. The JSON helpers answer zero,
 * empty text or an empty list for a missing or mistyped field, so one odd record does not stop the
 * view.
 */
#include "refunds/refund_requests.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "ledger/pupils.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"
#include "refunds/paper_return_state.hpp"
#include "refunds/payment_receipts.hpp"
#include "refunds/refund_queue.hpp"
#include "refunds/refund_sources.hpp"
#include "refunds/return_archive.hpp"
#include "refunds/return_decision_queue.hpp"

namespace mealtix::refund_requests {

namespace {

using json::is_true;
using json::text_of;
using json::truthy;

using namespace std::chrono;
using Key = std::pair<std::string, std::string>;

// Lunches that fold replaces with one shared group for pricing and purchase matching. A name
// missing here keeps its own type and adds nothing in refund_amount unless it is the plain lunch
// or the snack.
const std::set<std::string> kSpecialLunches = {"Пържола", "Кюфте", "Кебапче"};
// Indexed by weekday_index, so Monday has to stay first.
const char* const kWeekdays[7] = {"Понеделник", "Вторник", "Сряда", "Четвъртък", "Петък", "Събота", "Неделя"};

// Only a JSON integer is taken: 360 gives 360, while 3.6 and the text "360" both give 0.
std::int64_t integer_of(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The result refers into the object passed in, or to a shared empty array. The object must outlive
// its use, so do not pass a temporary.
const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : none;
}

// Turns the parser's RuleError into an empty result, so each caller chooses its own message or
// fallback. Other exceptions still pass through.
std::optional<year_month_day> read_date(const std::string& text) {
    try {
        return clock::date(text);
    } catch (const RuleError&) {
        return std::nullopt;
    }
}

// 0 for Monday .. 6 for Sunday.
unsigned weekday_index(year_month_day d) { return weekday{sys_days{d}}.iso_encoding() - 1; }

std::string dotted(year_month_day d) {
    char out[32];
    std::snprintf(out, sizeof out, "%02u.%02u.%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                  static_cast<int>(d.year()));
    return out;
}

// "%d.%m.%Y %H:%M:%S" (or without seconds) of wall-clock fields.
std::string wall_text(local_time<microseconds> t, bool with_seconds) {
    // The time of day is what remains after the whole days are taken off. For 10:05:07 that is
    // 36307 seconds: 36307 / 3600 is 10, 36307 / 60 % 60 is 5 and 36307 % 60 is 7.
    const auto day = floor<days>(t);
    const long long secs = floor<seconds>(t - day).count();
    char out[64];
    if (with_seconds)
        std::snprintf(out, sizeof out, " %02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
    else
        std::snprintf(out, sizeof out, " %02lld:%02lld", secs / 3600, secs / 60 % 60);
    return dotted(year_month_day{day}) + out;
}

// The stamp's own clock time; empty when it is not a time stamp.
std::string submitted_at(const Json& created) {
    if (!created.is_string()) return {};
    // The local fields are printed without converting the offset: a stamp of 10:00:00+02:00 shows
    // 10:00:00 whatever zone the computer is in.
    const auto iso = clock::parse_iso(created.get<std::string>());
    return iso ? wall_text(iso->local, true) : std::string();
}

// Gives an empty name when the setting is absent or is not text.
std::string current_employee(Store& store) {
    const Json value = store.config().value("employee", Json(""));
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The row and its log entry share one transaction, so neither is kept without the other. Called
// inside an outer atomic_write, as add_manual does, it becomes part of that one.
void insert(Store& store, const Json& record) {
    store.atomic_write([&] {
        store.db.run("INSERT INTO requests(id, body) VALUES (?, ?)", record["id"].get<std::string>(),
                     json::storage(record));
        store.log("request", record["id"].get<std::string>(), nullptr, record);
    });
}

bool request_exists(Store& store, const std::string& id) {
    auto q = store.db.prepare("SELECT 1 FROM requests WHERE id = ?");
    q.bind(1, id);
    return q.step();
}

bool closed(const Json& record) {
    return record.is_object() && record.contains("processClosedAt") && !record["processClosedAt"].is_null();
}

// A record without a usable plan gets a shared empty object, so callers can read plan fields
// without testing first. As with list_of, the reference lives only as long as the record.
const Json& plan_of(const Json& record) {
    static const Json none = Json::object();
    if (!record.is_object()) return none;
    const auto it = record.find("plan");
    return it != record.end() && it->is_object() ? *it : none;
}

// Coupons that other refunds already took back, counted once per (saleId, date, type),
// under the key (date, type); only coupons of the pupil's own sales count.
std::map<Key, std::int64_t> returned_elsewhere(Store& store, const Json& request, const std::string& student) {
    std::map<Key, std::int64_t> used;
    const std::string own = text_of(request, "id");
    const refund_sources::Sources sources = refund_sources::read(store);
    const Json& queue = sources.queue;
    // Request ids whose plan the queue has cancelled. They are collected first because the shared
    // records may still list the same refund as live, and that copy has to be dropped too.
    std::set<std::string> cancelled;
    for (const Json& record : queue)
        if (is_true(plan_of(record), "cancelled")) cancelled.insert(text_of(plan_of(record), "requestId"));

    std::vector<Json> plans;
    // Keeps a plan unless it is cancelled, here or by the queue, or belongs to the request under
    // check. The own test needs a non-empty id; otherwise plans without an id would be taken for
    // the request itself.
    const auto take = [&](const Json& plan) {
        if (!plan.is_object() || is_true(plan, "cancelled")) return;
        const std::string id = text_of(plan, "requestId");
        if (cancelled.count(id) || (!own.empty() && id == own)) return;
        plans.push_back(plan);
    };
    for (const Json& record : sources.records()) take(record);
    // A queue record's requestId can differ from the one in its plan, so the request's own refund
    // is excluded by both: the record's id here, the plan's id inside take.
    for (const Json& record : queue)
        if (text_of(record, "requestId") != own) take(plan_of(record));
    // Leaves before every sale of the ledger is read when there is nothing to count.
    if (plans.empty()) return used;

    // The first sale in the ledger's newest-first order decides whose coupon it is.
    std::map<std::string, std::string> owner;
    for (const Json& sale : store.sales()) owner.emplace(sale_view::google_id(sale), text_of(sale, "student"));
    // The same refund can come from both the shared records and the queue. The set lets its coupon
    // through once: the second copy with equal sale, date and type adds nothing.
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const Json& plan : plans) {
        for (const Json& coupon : list_of(plan, "coupons")) {
            const std::string sale_id = text_of(coupon, "saleId");
            const auto found = owner.find(sale_id);
            if (found == owner.end() || found->second != student) continue;
            const std::string when = text_of(coupon, "date");
            const std::string type = text_of(coupon, "type");
            if (seen.emplace(sale_id, when, type).second) ++used[{when, type}];
        }
    }
    return used;
}

// Other processed requests of the pupil, as (date, menu) counts; folded when asked.
std::map<Key, std::int64_t> processed_elsewhere(Store& store, const Json& request, const std::string& student,
                                                bool folded) {
    // The request under check is left out, otherwise a processed request would use up its own
    // coupons and appear invalid.
    std::map<Key, std::int64_t> used;
    const std::string own = text_of(request, "id");
    for (const Json& other : store.requests()) {
        if (text_of(other, "student") != student || text_of(other, "status") != "processed") continue;
        if (text_of(other, "id") == own) continue;
        for (const Json& item : list_of(other, "items")) {
            const std::string menu = text_of(item, "menu");
            ++used[{text_of(item, "date"), folded ? fold(menu) : menu}];
        }
    }
    return used;
}

// The Google request rows of the cache that are not this till's own local requests.
Json google_rows(const Json& cache, const std::set<std::string>& local_ids) {
    Json out = Json::array();
    for (const Json& row : list_of(cache, "requests")) {
        if (!row.is_object()) continue;
        // A request made on this till can also come back in the Google snapshot; the local row
        // stands for it, so it is not listed twice.
        if (local_ids.count(text_of(row, "requestId"))) continue;
        out.push_back(row);
    }
    return out;
}

Json local_row(const Json& request, std::int64_t row, const std::map<std::string, Json>& pupils) {
    const auto pupil = pupils.find(text_of(request, "student"));
    const Json none = Json::object();
    // An unknown pupil leaves name and class empty instead of dropping the row. The grade is
    // written only when the pupil was found, as integer_of would otherwise put a 0 in the class
    // name.
    const Json& who = pupil != pupils.end() ? pupil->second : none;
    const std::int64_t grade = integer_of(who, "grade");
    const Json& items = list_of(request, "items");

    Json out = Json::object();
    out["source"] = "local";
    out["requestId"] = text_of(request, "id");
    out["row"] = row;
    out["processed"] = text_of(request, "status") == "processed";
    out["student"] = text_of(who, "name");
    out["className"] = (pupil != pupils.end() ? std::to_string(grade) : std::string()) + text_of(who, "letter");
    out["coupons"] = coupon_text(items);
    out["status"] = "ВАЛИДНО";
    out["totalCoupons"] = std::to_string(items.size());
    // An integer amount stored with the request wins over one computed at the present rates.
    const bool carried = request.is_object() && request.contains("amount") && request["amount"].is_number_integer();
    out["refundAmount"] = pupils::euro(carried ? request["amount"].get<std::int64_t>() : refund_amount(request));
    const Json created = request.is_object() ? request.value("created", Json()) : Json();
    out["submittedAt"] = submitted_at(created);
    // The sort key of the finished view; submittedAt is only its readable form.
    out["submittedAtMs"] = sale_view::epoch_ms(created);
    out["lateApproved"] = is_true(request, "late");
    return out;
}

// Sales a refund waits for: local coupons of purchases not yet transferred to Google.
Json related_sales(const Json& plan, const Json& sales) {
    // Coupons name a sale by its Google id, while the answer lists the ledger's own ids, so the
    // sales are searched to translate one into the other. Sets make each sale appear once however
    // many of its coupons are refunded, and put the ids in sorted order.
    std::set<std::string> wanted;
    for (const Json& coupon : list_of(plan, "coupons"))
        if (text_of(coupon, "origin") == "local") wanted.insert(text_of(coupon, "saleId"));
    std::set<std::string> ids;
    if (!wanted.empty())
        for (const Json& sale : sales)
            if (wanted.count(sale_view::google_id(sale)) && !is_true(sale, "transferred"))
                ids.insert(text_of(sale, "id"));
    Json out = Json::array();
    for (const std::string& id : ids) out.push_back(id);
    return out;
}

// The view's rows; without the purchases each refund waits for (relatedSaleIds) when
// not asked, as those read every sale of the ledger.
Json view_rows(Store& store, const Json& cache, bool related) {
    // 1. Local rows in storage order.
    std::map<std::string, Json> pupils;
    for (const Json& pupil : store.students()) pupils.emplace(text_of(pupil, "id"), pupil);
    const Json requests = store.requests();
    std::vector<Json> local;
    std::set<std::string> local_ids;
    // Numbers are given in storage order, before the list is reversed below, so a request keeps
    // its number when newer ones are added.
    std::int64_t row = 2;
    for (const Json& request : requests) {
        local_ids.insert(text_of(request, "id"));
        local.push_back(local_row(request, row++, pupils));
    }

    // 2. The refund queue by request id.
    const Json all = refund_queue::records(store);
    // One pass splits the records: an open one drives the progress fields, a closed one
    // contributes only its closure receipt. A closed attempt therefore no longer marks its row as
    // processed.
    std::map<std::string, Json> open, closures;
    for (const Json& record : all) {
        if (closed(record))
            closures[text_of(record, "requestId")] = record.value("processClosureReceipt", Json());
        else
            open[text_of(record, "requestId")] = record;
    }

    // 3. Google rows that are not local requests.
    Json google = google_rows(cache, local_ids);
    // Puts the queue's state on the Google rows before the decisions are applied, so that step
    // works on the current status and not on the cached one.
    for (Json& g : google) {
        const auto found = open.find(text_of(g, "requestId"));
        if (found == open.end()) continue;
        const std::string status = text_of(found->second, "syncStatus");
        g["processed"] = status == "synced";
        g["cancelled"] = is_true(plan_of(found->second), "cancelled");
        g["reserveStatus"] = status;
    }

    // 4. Newest local request first, then the Google rows, each with the decision that
    // applies to it (the decision table read once).
    const Json decisions = return_decision_queue::rows(store);
    Json rows = Json::array();
    for (auto it = local.rbegin(); it != local.rend(); ++it) rows.push_back(return_decision_queue::apply(*it, decisions));
    for (Json& g : google) rows.push_back(return_decision_queue::apply(g, decisions));

    // 5. The refund's progress from its queue record.
    const Json sales = open.empty() || !related ? Json::array() : store.sales();
    // Runs after the decisions, so for a row with an open queue record these values are final over
    // whatever was set before. The amount now comes from the accepted plan's cents, not from the
    // estimate in local_row.
    for (Json& r : rows) {
        const auto found = open.find(text_of(r, "requestId"));
        if (found == open.end()) continue;
        const Json& record = found->second;
        const Json& plan = plan_of(record);
        const std::string status = text_of(record, "syncStatus");
        r["processed"] = status == "synced";
        r["reserveStatus"] = status;
        r["refundAmount"] = pupils::euro(integer_of(plan, "cents"));
        r["reserveError"] = text_of(record, "error");
        r["refundCents"] = integer_of(plan, "cents");
        if (related) r["relatedSaleIds"] = related_sales(plan, sales);
    }

    // 6. The archive state of each row.
    return_archive::decorate(store, cache, rows);
    // 7. An attempt that a retirement closed shows its closure receipt.
    for (Json& r : rows) {
        // Matched by the queue's request id; a row whose attempt was never closed is left without
        // the field.
        const auto found = closures.find(text_of(r, "requestId"));
        if (found != closures.end()) r["processingAttemptClosure"] = found->second;
    }
    // 8. The paper-return state, from the registry in use.
    if (environment_guard::common_enabled(platform::process_env()))
        paper_return_state::decorate(rows, json::member(cache, "paperRecords"), json::member(cache, "returnAttemptClosures"),
                                true);
    else
        paper_return_state::decorate_local(store, rows);

    // 9. Newest submission first; equal times keep their order.
    std::vector<Json> ordered(rows.begin(), rows.end());
    // The order must be stable, because step 4 already put local rows newest first and before
    // Google ones. A row without an integer submittedAtMs counts as 0 and sinks below the dated
    // ones.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Json& a, const Json& b) {
        return integer_of(a, "submittedAtMs") > integer_of(b, "submittedAtMs");
    });
    return Json(std::move(ordered));
}

Json view(Store& store, const Json& given) {
    // Anything but an object, such as null, means the stored snapshot is to be used.
    const Json cache = given.is_object() ? given : read_cache(store);
    Json rows = view_rows(store, cache, true);
    Json out = Json::object();
    out["ok"] = true;
    out["sourceSheet"] = "Локална база и Google";
    out["formDelivery"] = cache.is_object() && cache.contains("formDelivery") && cache["formDelivery"].is_object()
                              ? cache["formDelivery"]
                              : Json();
    // Passes on every other part of the snapshot; the requests are left out because they are
    // already merged into the rows.
    Json shared = Json::object();
    if (cache.is_object())
        for (const auto& [key, value] : cache.items())
            if (key != "requests") shared[key] = value;
    out["google"] = std::move(shared);
    out["updatedAt"] = wall_text(clock::to_local(store.now()), false);
    out["requests"] = std::move(rows);
    return out;
}

}  // namespace

// For example, Кюфте and Пържола both become kSpecialGroup, while Обяд stays as it is.
std::string fold(const std::string& type) { return kSpecialLunches.count(type) ? kSpecialGroup : type; }

// Keeps the order and the repeats of the items, because refund_amount and purchase_checks count
// each one.
std::vector<std::pair<std::string, std::string>> effective_items(const Json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& item : list_of(request, "items")) out.emplace_back(text_of(item, "date"), fold(text_of(item, "menu")));
    return out;
}

// Adds one rate per item: Обяд with Кюфте on the same day gives kLunchRate plus kSpecialRate. A
// type outside the three priced ones adds nothing and raises no error.
std::int64_t refund_amount(const Json& request) {
    std::int64_t cents = 0;
    for (const auto& [when, type] : effective_items(request)) {
        if (type == "Обяд") cents += kLunchRate;
        else if (type == kSpecialGroup) cents += kSpecialRate;
        else if (type == sales::kSnack) cents += kSnackRate;
    }
    return cents;
}

// Joins a day's menus with a plus and separates days with a bar: a Monday with two items reads
// Понеделник, its date, an arrow and then Обяд + Кюфте. Menus keep the order in which they were
// given. A date that cannot be read is printed as stored, so the item still shows.
std::string coupon_text(const Json& items) {
    std::map<std::string, std::vector<std::string>> groups;  // ISO dates sort as days do
    if (items.is_array())
        for (const Json& item : items) groups[text_of(item, "date")].push_back(text_of(item, "menu"));
    std::string out;
    for (const auto& [when, menus] : groups) {
        if (!out.empty()) out += " | ";
        const auto d = read_date(when);
        out += d ? std::string(kWeekdays[weekday_index(*d)]) + " – " + dotted(*d) : when;
        out += " → ";
        for (std::size_t i = 0; i < menus.size(); ++i) out += (i ? " + " : "") + menus[i];
    }
    return out;
}

// A coupon is late when its day has passed, or when it is for today and the clock is beyond 08:30.
// At 08:30:00 sharp it is still in time, a second later it is not. An unreadable date answers
// false, so callers have to validate the date themselves.
bool late(const std::string& date, const clock::Now& now) {
    const auto d = read_date(date);
    if (!d) return false;
    // The computer's own clock, as every stamp of the ledger is.
    const auto local = clock::to_local(now());
    const auto today = floor<days>(local);
    // The coupon's day and today are values of two different clock types, so they are compared by
    // their day counts since the epoch.
    const sys_days day{*d};
    if (day.time_since_epoch() < today.time_since_epoch()) return true;
    return day.time_since_epoch() == today.time_since_epoch() && local - today > hours(8) + minutes(30);
}

// A missing table, a missing row and an unreadable snapshot all end in the same empty one, so
// callers can rely on getting an object.
Json read_cache(Store& store) {
    if (store.has_table("google_cache")) {
        auto q = store.db.prepare("SELECT body FROM google_cache WHERE key = 'snapshot'");
        if (q.step()) {
            Json snapshot = json::parse_or_null(q.text(0));
            if (snapshot.is_object()) return snapshot;
        }
    }
    Json empty = Json::object();
    empty["requests"] = Json::array();
    empty["records"] = Json::array();
    empty["lastSuccess"] = "";
    return empty;
}

Json request(Store& store, const Json& body) {
    const std::string employee = store.employee();
    const Json none = Json::object();
    const Json& data = body.is_object() ? body : none;

    // An empty id is refused without a query, and one that is not in the students table gets the
    // same message.
    const std::string student = text_of(data, "student");
    bool known = false;
    if (!student.empty()) {
        auto q = store.db.prepare("SELECT 1 FROM students WHERE id = ?");
        q.bind(1, student);
        known = q.step();
    }
    if (!known) throw RuleError("Изберете ученик");

    const Json items = data.value("items", Json());
    if (!items.is_array() || items.empty() || items.size() > 60) throw RuleError("Изберете купони");

    const Json config = store.config();
    const Json prices = config.value("prices", Json::object());
    bool is_late = false;
    // Every item is validated before lateness is judged, so a bad date or menu is reported ahead
    // of the question about a late request. A menu has to be a key of the configured prices, and
    // an index above 4 is Saturday or Sunday.
    for (const Json& item : items) {
        const auto d = read_date(text_of(item, "date"));
        if (!d) throw RuleError("Невалидна дата");
        const std::string menu = text_of(item, "menu");
        if (weekday_index(*d) > 4 || !prices.is_object() || menu.empty() || !prices.contains(menu))
            throw RuleError("Невалиден ден или меню");
        // One late item makes the whole request late.
        is_late = is_late || late(text_of(item, "date"), store.now);
    }
    // The caller repeats the request with allowLate once staff have confirmed it; the late flag is
    // stored either way.
    if (is_late && !truthy(data.value("allowLate", Json(false))))
        throw RuleError("Нужно е отделно потвърждение за закъсняло заявление");

    Json record = Json::object();
    record["id"] = "manual-" + uid();
    record["student"] = student;
    record["items"] = items;
    record["status"] = "pending";
    record["late"] = is_late;
    record["created"] = store.stamp();
    record["employee"] = employee;
    insert(store, record);
    return record;
}

// Stores a request typed in by staff under an id that the caller supplies, unlike request, which
// makes its own. Input that is not an object is an InputError; the other refusals here are
// RuleErrors.
Json add_manual(rpc::Context& bridge, const Json& data) {
    Store& store = bridge.store;
    if (!data.is_object()) throw InputError("Заявлението за връщане трябва да е обект.");
    const Json id = data.value("requestId", Json());
    if (!id.is_string() || !valid_operation_id(id.get<std::string>())) throw RuleError("Невалиден ID на операция");
    const std::string request_id = id.get<std::string>();

    // Alone it owns its transaction; inside the RPC mutation it joins that one, so a
    // pupil created from the typed name goes away with a refused request.
    return store.atomic_write([&]() -> Json {
        // Resolved first, so a refusal further down has to undo a newly created pupil; the
        // surrounding transaction does that.
        const Json pupil = pupils::resolve(store, data.value("student", Json()), data.value("className", Json()), true);

        const Json days = data.value("days", Json());
        if (!days.is_array() || days.empty() || days.size() > 30) throw RuleError("Изберете до 30 дни");

        Json items = Json::array();
        // Remembers the days already seen: a second entry for the same date fails the insert below
        // and refuses the request.
        std::set<std::string> dates;
        for (const Json& day : days) {
            const std::string when = text_of(day, "date");
            const auto d = read_date(when);
            if (!d) throw RuleError("Невалидна дата");
            const Json lunch = day.value("lunch", Json());
            const Json snack = day.value("snack", Json());
            // An empty string means no lunch that day, whereas a missing field is null and is
            // refused. Special lunches arrive as the group name here, not as the single dishes.
            const bool lunch_ok = lunch.is_string() && (lunch == "" || lunch == "Обяд" || lunch == kSpecialGroup);
            if (weekday_index(*d) > 4 || !dates.insert(when).second || !lunch_ok || !snack.is_boolean() ||
                (lunch == "" && snack == false))
                throw RuleError("Невалидни дни или купони");
            // A day gives one or two items: Обяд with snack true becomes a lunch item and a snack
            // item on the same date.
            if (lunch != "") items.push_back(Json{{"date", when}, {"menu", lunch}});
            if (snack == true) items.push_back(Json{{"date", when}, {"menu", sales::kSnack}});
        }

        bool is_late = false;
        // Lateness is recorded without a separate confirmation, whereas request demands allowLate.
        for (const Json& item : items) is_late = is_late || late(item["date"].get<std::string>(), store.now);

        if (request_exists(store, request_id)) throw RuleError("Повторен ID с различни данни");
        Json record = Json::object();
        record["id"] = request_id;
        record["student"] = pupil["id"];
        record["items"] = std::move(items);
        record["status"] = "pending";
        record["late"] = is_late;
        record["created"] = store.stamp();
        record["employee"] = current_employee(store);
        insert(store, record);
        return Json{{"ok", true}, {"requestId", request_id}};
    });
}

// Marks each item as covered by a purchase or not. The nth equal coupon is valid while bought is
// at least used plus n: with 2 bought and 1 used, the first gives 2 >= 2 and passes, the second 2
// >= 3 and fails. Menus are compared by exact name, so a bought Кюфте does not cover a Пържола.
Json checks(Store& store, const Json& request) {
    const std::string student = text_of(request, "student");
    std::map<Key, std::int64_t> bought;
    // Only active sales count as bought.
    for (const Json& sale : store.sales(student))
        if (Store::active(sale))
            for (const auto& coupon : sales::items(sale)) ++bought[coupon];
    std::map<Key, std::int64_t> used = processed_elsewhere(store, request, student, false);
    for (const auto& [key, count] : returned_elsewhere(store, request, student)) used[key] += count;

    Json out = Json::array();
    std::map<Key, std::int64_t> asked;
    for (const Json& item : list_of(request, "items")) {
        const Key key{text_of(item, "date"), text_of(item, "menu")};
        // Counts repeats inside this request, so two equal items cannot both rest on one purchase.
        const std::int64_t so_far = ++asked[key];
        Json entry = item.is_object() ? item : Json::object();
        entry["valid"] = bought[key] >= used[key] + so_far;
        out.push_back(std::move(entry));
    }
    return out;
}

Json checks(rpc::Context& bridge, const Json& request) { return checks(bridge.store, request); }

// Explains each item to staff in words. Unlike checks it folds the special lunches into their
// group, so a bought Кюфте does cover a Пържола, and it counts as used only the coupons of other
// processed requests, not the refund plans.
Json purchase_checks(rpc::Context& bridge, const Json& request) {
    Store& store = bridge.store;
    const std::string student = text_of(request, "student");
    std::map<Key, std::int64_t> bought;
    // Coupons of inactive sales. They never count as bought and serve only to tell a cancelled
    // purchase from one that never existed.
    std::set<Key> cancelled;
    for (const Json& sale : store.sales(student)) {
        const bool active = Store::active(sale);
        for (const auto& [when, type] : sales::items(sale)) {
            const Key key{when, fold(type)};
            if (active)
                ++bought[key];
            else
                cancelled.insert(key);
        }
    }
    std::map<Key, std::int64_t> used = processed_elsewhere(store, request, student, true);
    const bool processed = text_of(request, "status") == "processed";

    Json out = Json::array();
    std::map<Key, std::int64_t> seen;
    for (const auto& key : effective_items(request)) {
        const std::int64_t so_far = ++seen[key];
        const std::int64_t have = bought[key];
        std::string state;
        // The order of the tests decides the wording. With 1 bought and 1 used the item reads Вече
        // върнат. With 2 bought and 1 used the first item is Купен, but the second is neither
        // covered nor fully returned and falls through to Отменен or Няма покупка.
        if (have >= used[key] + so_far)
            state = "Купен";
        else if (have > 0 && used[key] >= have)
            state = "Вече върнат";
        else if (cancelled.count(key))
            state = "Отменен";
        else
            state = "Няма покупка";
        Json entry = Json::object();
        entry["date"] = key.first;
        entry["type"] = key.second;
        // A processed request shows that fact as its status, while purchaseStatus keeps the
        // finding about the purchase.
        entry["status"] = processed ? "Връщането е обработено" : state;
        entry["purchaseStatus"] = state;
        out.push_back(std::move(entry));
    }
    return out;
}

Json returns(rpc::Context& bridge) { return view(bridge.store, read_cache(bridge.store)); }

Json returns(rpc::Context& bridge, const Json& cache) { return view(bridge.store, cache); }

Json return_view(rpc::Context& bridge) { return return_view(bridge, read_cache(bridge.store)); }

Json return_view(rpc::Context& bridge, const Json& cache) {
    Json out = view(bridge.store, cache);
    // The balances get the cache as it was given; when that is not an object, refund_balances
    // finds the shared snapshot by itself.
    out["refundBalances"] = refund_balances(bridge.store, cache);
    return out;
}

// Leaves out relatedSaleIds and so avoids reading every sale of the ledger.
Json request_rows(Store& store, const Json& cache) { return view_rows(store, cache, false); }

Json refund_balances(Store& store, const Json& cache) {
    // Held in a variable of its own because shared refers into it for the rest of the function.
    const auto stored = cache.is_object() ? nullptr : refund_sources::snapshot(store);
    const Json& shared = stored ? *stored : cache;
    const Json open = refund_queue::refunds(store);
    // A refund that is open in the queue hides the shared record of the same plan, so its balance
    // is listed once, from the queue. When its record is closed it drops out of this set and the
    // shared record shows again.
    std::set<std::string> planned;
    for (const Json& record : open) planned.insert(text_of(plan_of(record), "requestId"));

    Json out = Json::array();
    for (const Json& record : list_of(shared, "records")) {
        if (!record.is_object() || planned.count(text_of(record, "requestId"))) continue;
        Json entry = record;
        // The prefix turns a shared id such as req-1 into google:req-1, and only on the copy, not
        // in the snapshot.
        entry["requestId"] = "google:" + text_of(record, "requestId");
        out.push_back(std::move(entry));
    }
    for (const Json& record : open) out.push_back(payment_receipts::view(record));
    return out;
}

store_checks::Check pending_requests_blocker() {
    return {"необработени местни заявления", [](Store& store) {
                if (!store.has_table("requests")) return false;
                auto q = store.db.prepare("SELECT body FROM requests");
                while (q.step()) {
                    // A body that is not text or does not parse to an object does not count as
                    // pending. The scan stops at the first pending request.
                    const Json request = q.type(0) == SQLITE_TEXT ? json::parse_or_null(q.text(0)) : Json(nullptr);
                    if (request.is_object() && request.value("status", Json()) == "pending") return true;
                }
                return false;
            }};
}

}  // namespace mealtix::refund_requests
