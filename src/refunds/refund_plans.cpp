/*
 * Works out which purchased coupons a refund request takes back and at what price. preview does
 * its work inside one read snapshot: it refuses a request closed by paper, answers with the stored
 * plan if the refund is already queued, and otherwise lets build compute a new one. build settles
 * the request and the pupil, collects in one set the keys of coupons that other refunds hold, and
 * then gives each wanted date and type the best free unit. That set is filled before the first
 * pick, and each pick joins it, so one key cannot serve two wanted pairs.
 */
#include "refunds/refund_plans.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/pupils.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "platform/environment_guard.hpp"
#include "refunds/paper_return_state.hpp"
#include "refunds/refund_queue.hpp"
#include "refunds/refund_requests.hpp"
#include "refunds/refund_sources.hpp"
#include "refunds/return_decisions.hpp"

namespace mealtix::refund_plans {

namespace {

using json::is_true;
using json::member;
using json::text_of;

// A missing member or one of another type reads as an empty list, so callers loop without a check.
// The result is a reference, either into the object or to the static empty array, so the object
// must outlive it.
const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    const Json& value = member(object, key);
    return value.is_array() ? value : none;
}

// One purchased coupon that a plan may take, with its place in the allocation.
struct Unit {
    Json coupon;  // saleId, date, type, dayIndex, cents, origin
    bool google_copy = false;
    std::int64_t order = 0;  // allocationOrder of a Google copy
    std::string created, id;
    Key key;
};

// Google copies first, in the shared ledger's allocation order; the till's own sales
// after them, oldest first.
bool ranks_before(const Unit& a, const Unit& b) {
    // Between two copies the allocation order decides; the creation stamp plays no part. Stamps of
    // own sales are compared as text, which follows time as long as they share one format and
    // offset, and the id settles equal stamps.
    if (a.google_copy != b.google_copy) return a.google_copy;
    if (a.google_copy) return a.order < b.order;
    return std::tie(a.created, a.id) < std::tie(b.created, b.id);
}

// Decided by the source alone. An own sale that was transferred is not a copy: units_of gives it
// the origin "google", yet ranks_before still places it among the till's own sales.
bool google_copy(const Json& sale) {
    const std::string source = text_of(sale, "source");
    return source == "google-snapshot" || source == "google-csv";
}

// The pupil's active, priced purchases, coupon by coupon, newest sale first and each
// day's lunch before its snack.
std::vector<Unit> units_of(Store& store, const std::string& student) {
    // The order built here matters to consume, which takes the first match it meets. build's own
    // picks go through ranks_before instead and use this order just to settle ties.
    std::vector<Unit> out;
    for (const Json& sale : store.sales(student)) {
        if (text_of(sale, "status") != "active" || text_of(sale, "student") != student) continue;
        const Json& prices = member(sale, "prices");
        const std::string week = text_of(sale, "week");
        if (week.empty() || !prices.is_object()) continue;
        std::chrono::year_month_day monday;
        try {
            monday = clock::date(week);
        } catch (const RuleError&) {
            // A sale whose week cannot be read as a date is left out, so it does not stop the plan
            // for the pupil's other purchases.
            continue;
        }
        const Json& days = list_of(sale, "days");
        const std::string sale_id = sale_view::google_id(sale);
        const bool copy = google_copy(sale);
        const std::string origin = copy || is_true(sale, "transferred") ? "google" : "local";
        const Json& order = member(sale, "allocationOrder");
        // The index counts from the week's Monday and stays within 0 to 4. With week 2026-03-02,
        // index 2 gives 2026-03-04.
        for (std::size_t day = 0; day < 5 && day < days.size(); ++day) {
            std::vector<std::string> types;
            const std::string lunch = text_of(days[day], "lunch");
            if (!lunch.empty()) types.push_back(lunch);
            if (is_true(days[day], "snack")) types.push_back(sales::kSnack);
            for (const std::string& type : types) {
                const Json& price = member(prices, type.c_str());
                // A coupon without a price of its own has no confirmed amount to return.
                if (!price.is_number_integer()) continue;
                Unit unit;
                const std::string date = clock::format_date(clock::add_days(monday, static_cast<int>(day)));
                unit.coupon = Json{{"saleId", sale_id},           {"date", date},           {"type", type},
                                   {"dayIndex", static_cast<int>(day)}, {"cents", price}, {"origin", origin}};
                unit.google_copy = copy;
                // A copy without a whole-number order gets 0 and so ranks before copies with a
                // positive one. For own sales the 0 is never compared.
                unit.order = copy && order.is_number_integer() ? order.get<std::int64_t>() : 0;
                unit.created = text_of(sale, "created");
                unit.id = text_of(sale, "id");
                // Neither the price nor the day index is part of the key. Two ledger rows with the
                // same Google id, date and type therefore share a key, and using one blocks the
                // other.
                unit.key = Key{sale_id, date, type};
                out.push_back(std::move(unit));
            }
        }
    }
    return out;
}

// Takes the first free unit for the wanted pair, in walking order; false when none.
bool consume(const std::vector<Unit>& units, std::set<Key>& used, const std::string& date, const std::string& type) {
    // The type goes through matches and not plain equality, so a group name can take a dish:
    // "Специално меню" accepts a unit sold as "Кюфте".
    for (const Unit& unit : units) {
        if (used.count(unit.key) || std::get<1>(unit.key) != date || !matches(std::get<2>(unit.key), type)) continue;
        used.insert(unit.key);
        return true;
    }
    // build ignores this result: a processed request whose coupon is not found among the units
    // holds nothing, and the plan goes on.
    return false;
}

// The request row as the refund view shows it, with its decision applied: the Google
// row of the cache, else the view's own row of a local request.
std::optional<Json> find_request(Store& store, const Json& cache, const std::string& request_id) {
    for (const Json& row : list_of(cache, "requests"))
        if (text_of(row, "requestId") == request_id) return return_decisions::apply(row, return_decisions::rows(store));
    // A prefixed id can come from the cache alone, so the search ends here. assert_open_request
    // turns the empty result into a refusal.
    if (request_id.starts_with(kGooglePrefix)) return std::nullopt;
    for (const Json& row : refund_requests::request_rows(store, cache))
        if (text_of(row, "requestId") == request_id) return row;
    return std::nullopt;
}

// A request the shared ledger closed by a paper return or a closed attempt is not
// refunded electronically.
void assert_electronic(Store& store, const Json& cache, const std::string& id, const platform::Env& env) {
    // The id must come without the "google:" prefix, as the cache lists name requests that way.
    // The environment picks one source, the cache's two lists or the local paper state; they are
    // not combined.
    if (environment_guard::common_enabled(env)) {
        for (const char* list : {"paperRecords", "returnAttemptClosures"})
            for (const Json& entry : list_of(cache, list))
                if (text_of(entry, "requestId") == id)
                    throw RuleError("Опитът е прекратен или има хартиено връщане.");
        return;
    }
    paper_return_state::assert_electronic_allowed(store, id);
}

// The checks with a message of their own come first, since the last one gives one general text for
// a missing, processed or not valid request. Once this returns, the row exists and build may
// dereference it.
void assert_open_request(const std::optional<Json>& row) {
    if (row) {
        const Json& decision = member(*row, "decision");
        if (text_of(decision, "syncStatus") == "conflict")
            throw RuleError("Решението е в конфликт с Google. Прегледай го преди обработване.");
        if (text_of(*row, "recordState") == "PENDING")
            throw RuleError("Заявлението още се записва в Google. Изчакай потвърдено обновяване.");
        if (is_true(*row, "rejected")) throw RuleError("Заявлението е отказано. Не се начислява сума.");
    }
    if (!row || is_true(*row, "processed") || text::upper(text::strip(text_of(*row, "status"))) != "ВАЛИДНО")
        throw RuleError("Няма необработено валидно заявление в запазеното копие.");
}

// An unknown id gives JSON null, which build's is_object check turns into a refusal.
Json pupil_by_id(Store& store, const std::string& id) {
    for (const Json& pupil : store.students())
        if (text_of(pupil, "id") == id) return pupil;
    return nullptr;
}

// Resolves a pupil without creating one; nobody when the name does not resolve.
Json resolve_quietly(Store& store, const Json& row, pupils::Index& index) {
    // Used for other requests' rows: a name there that does not resolve makes that row be skipped
    // and does not refuse the plan being built.
    try {
        return pupils::resolve(store, member(row, "student"), member(row, "className"), false, &index);
    } catch (const RuleError&) {
        return nullptr;
    }
}

Json build(Store& store, const std::string& request_id, const std::shared_ptr<const Json>& snapshot) {
    const Json& cache = *snapshot;
    // Kept for the whole function, because row and bound are references into it.
    const std::optional<Json> found = find_request(store, cache, request_id);
    assert_open_request(found);
    const Json& row = *found;

    // A decision bound to purchases names the pupil and the only purchases to take from.
    const Json& bound = member(member(row, "decision"), "saleIds");
    // Unset means that no purchase is excluded. Once set, it limits the units to the listed sale
    // ids, even if the list is empty.
    std::optional<std::set<std::string>> only;
    Json pupil;
    if (bound.is_array()) {
        const Json first = return_decisions::validate_row_binding(store, row, bound);
        pupil = pupil_by_id(store, text_of(first, "studentId"));
        only.emplace();
        for (const Json& id : bound) only->insert(id.get<std::string>());
    } else {
        pupil = pupils::resolve(store, member(row, "student"), member(row, "className"), false);
    }
    if (!pupil.is_object()) throw RuleError("Ученикът не е разпознат еднозначно в локалната база.");
    const std::string student = text_of(pupil, "id");
    const std::vector<std::pair<std::string, std::string>> asked = wanted(text_of(row, "coupons"));

    // Coupons other refunds hold: shared records and the open local plans.
    std::set<Key> used;
    const refund_sources::Sources sources = refund_sources::read(store, snapshot);
    for (const auto& [sale, coupons] : refund_sources::returned(sources, refund_sources::Plans::open))
        for (const Json& coupon : coupons) used.insert(key(coupon));

    std::vector<Unit> units = units_of(store, student);
    // Done before the consume calls, so under a binding the older requests below can claim coupons
    // of the bound purchases alone.
    if (only)
        std::erase_if(units, [&](const Unit& unit) { return !only->count(std::get<0>(unit.key)); });

    // Processed requests without a refund record of their own still hold their coupons.
    std::set<std::string> recorded;
    // Cancelled records are collected too, so a processed request whose record was cancelled does
    // not claim its coupon again below.
    for (const Json& record : list_of(cache, "records")) recorded.insert(text_of(record, "requestId"));
    pupils::Index index = pupils::student_index(store);
    for (const Json& other : list_of(cache, "requests")) {
        if (!is_true(other, "processed") || recorded.count(text_of(other, "remoteId"))) continue;
        const Json whose = resolve_quietly(store, other, index);
        if (!whose.is_object() || text_of(whose, "id") != student) continue;
        for (const auto& [date, type] : wanted(text_of(other, "coupons"))) consume(units, used, date, type);
    }
    for (const Json& local : store.requests()) {
        if (text_of(local, "student") != student || text_of(local, "status") != "processed") continue;
        for (const Json& item : list_of(local, "items"))
            consume(units, used, text_of(item, "date"), text_of(item, "menu"));
    }

    Json coupons = Json::array();
    std::int64_t cents = 0;
    // Pairs are served one by one, in the order of the text. "Обяд + Обяд" gives two equal pairs,
    // and the second finds the first one's unit already used, so it takes another purchase.
    for (const auto& [date, type] : asked) {
        const Unit* best = nullptr;
        for (const Unit& unit : units) {
            if (used.count(unit.key) || std::get<1>(unit.key) != date || !matches(std::get<2>(unit.key), type))
                continue;
            if (!best || ranks_before(unit, *best)) best = &unit;
        }
        // One pair without a unit refuses the whole plan; there is no partial refund.
        if (!best) throw RuleError("Няма невърнат купон с потвърдена цена в тази база: " + date + " · " + type);
        used.insert(best->key);
        cents += best->coupon["cents"].get<std::int64_t>();
        coupons.push_back(best->coupon);
    }

    Json plan = Json::object();
    plan["requestId"] = shared_id(request_id);
    // Name and class come from the ledger's pupil, not from the request's spelling. Grade 1 and
    // letter "А" become "1А".
    plan["student"] = pupil["name"];
    plan["className"] = std::to_string(pupil["grade"].get<std::int64_t>()) + text_of(pupil, "letter");
    plan["coupons"] = std::move(coupons);
    plan["cents"] = cents;
    return plan;
}

}  // namespace

Key key(const Json& coupon) { return Key{text_of(coupon, "saleId"), text_of(coupon, "date"), text_of(coupon, "type")}; }

// The 7 is the length of "google:" and must change together with kGooglePrefix: "google:g-req"
// becomes "g-req", and an id without the prefix comes back as it is.
std::string shared_id(const std::string& request_id) {
    return request_id.starts_with(kGooglePrefix) ? request_id.substr(7) : request_id;
}

Json preview(Store& store, const std::string& request_id, const platform::Env& env) {
    return store.read_snapshot([&]() -> Json {
        const std::shared_ptr<const Json> cache = refund_sources::snapshot(store);
        // The paper check comes before the lookup of a stored plan, so a closed request is refused
        // even when its refund is already queued.
        assert_electronic(store, *cache, shared_id(request_id), env);

        if (const auto stored = refund_queue::open_record(store, request_id)) {
            const Json& plan = member(*stored, "plan");
            if (is_true(plan, "cancelled")) throw RuleError("Връщането е анулирано. Заявлението остава приключено.");
            // The mark goes on a copy, so the stored plan does not gain it.
            // refund_processing::process reads it to tell a queued refund from a new plan.
            Json out = plan;
            out["existing"] = true;
            return out;
        }
        return build(store, request_id, cache);
    });
}

}  // namespace mealtix::refund_plans
