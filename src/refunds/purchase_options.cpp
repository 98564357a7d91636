/*
 * Builds a list with one Unit per bought coupon and answers two queries from it: counts per date
 * and type for a week, and a status for each coupon a refund request asks for. units_of does the
 * shared work: it reads the pupil's sales, expands them by day, flags units as cancelled, returned
 * or reserved, then lets mark_legacy_returns flag more from processed requests without a refund
 * record. That step needs the finished list, because it skips cancelled and returned units. A sale
 * that cannot be dated or told apart raises a RuleError instead of a partial list.
 */
#include "refunds/purchase_options.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "google/google_sale_changes.hpp"
#include "ledger/pupils.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "refunds/refund_plans.hpp"
#include "refunds/refund_requests.hpp"
#include "refunds/refund_sources.hpp"

namespace mealtix::purchase_options {

namespace {

using json::is_true;
using json::member;
using json::text_of;

// These texts go into the answers as they are. The first four describe a unit or a group;
// kNoPurchase and kUnchecked are check results for a wanted coupon that was matched to no unit.
constexpr const char* kBought = "Купен";
constexpr const char* kHeld = "Чака сверяване";
constexpr const char* kReturned = "Вече върнат";
constexpr const char* kCancelled = "Отменен";
constexpr const char* kNoPurchase = "Няма покупка";
constexpr const char* kUnchecked = "Купоните не са проверени";

// (purchase id, date, type)
using Coupon = std::tuple<std::string, std::string, std::string>;

// The fallback is static because the function returns a reference, which must outlive the call. A
// missing or non-array member therefore iterates as an empty list.
const Json& list_of(const Json& object, const char* key) {
    static const Json none = Json::array();
    const Json& value = member(object, key);
    return value.is_array() ? value : none;
}

// Marked noreturn so that units_of may use a value after a catch block that ends here, as it does
// with the parsed week.
[[noreturn]] void unverified(const char* why) { throw RuleError(std::string("Купоните не са проверени — ") + why); }

// The lunch first, then the snack.
std::vector<std::string> types_of(const Json& day) {
    std::vector<std::string> out;
    const std::string lunch = text_of(day, "lunch");
    if (!lunch.empty()) out.push_back(lunch);
    if (is_true(day, "snack")) out.push_back(sales::kSnack);
    return out;
}

// The lunch is compared by its exact name, so a lunch since replaced by another one counts as no
// longer on the day.
bool on_day(const Json& day, const std::string& type) {
    return type == sales::kSnack ? is_true(day, "snack") : text_of(day, "lunch") == type;
}

// Purchases a Google change still holds: the Google identity it targets and the local
// sale it was made from.
void held_by_changes(Store& store, std::set<std::string>& google_ids, std::set<std::string>& local_ids) {
    // Without the table there are no changes to read, so both sets stay empty and no purchase is
    // held.
    if (!store.has_table("google_sale_operations")) return;
    for (const Json& row : google_sale_changes::rows(store)) {
        const std::string state = text_of(row, "state");
        if (state != "pending" && state != "applied" && state != "conflict") continue;
        // The column holds JSON whose own "payload" member carries the target, hence the two
        // lookups of that name. Both ids are collected because units_of accepts either one as a
        // sign that the sale is changing.
        const Json stored = json::parse_or_null(text_of(row, "payload"));
        const std::string target = text_of(member(stored, "payload"), "targetSaleId");
        if (!target.empty()) google_ids.insert(target);
        const std::string local = text_of(row, "local_id");
        if (!local.empty()) local_ids.insert(local);
    }
}

// Coupons that open monthly cancellations hold; none are kept by this till yet.
std::set<Coupon> held_by_monthly_cancellations(Store&) { return {}; }

// Coupons of the open refunds that Google has not confirmed yet.
std::set<Coupon> held_by_refunds(const refund_sources::Sources& sources) {
    std::set<Coupon> out;
    for (const Json& record : sources.queue) {
        const Json& plan = member(record, "plan");
        // A synced refund no longer reserves its coupons; units_of learns of returned ones through
        // sale_view::returned instead.
        if (is_true(plan, "cancelled") || text_of(record, "syncStatus") == "synced") continue;
        for (const Json& coupon : list_of(plan, "coupons"))
            out.emplace(text_of(coupon, "saleId"), text_of(coupon, "date"), text_of(coupon, "type"));
    }
    return out;
}

// Request ids (without the prefix) whose refund has a record of its own.
std::set<std::string> recorded_requests(const refund_sources::Sources& sources) {
    // No filter on status or cancellation here: a queue entry in whatever state already accounts
    // for its request, so the legacy pass must not count that request a second time.
    std::set<std::string> out;
    for (const Json& record : sources.queue)
        out.insert(refund_plans::shared_id(text_of(member(record, "plan"), "requestId")));
    for (const Json& record : sources.records()) out.insert(refund_plans::shared_id(text_of(record, "requestId")));
    return out;
}

// A pupil that a row names, or null when the name does not resolve.
Json quietly_resolved(Store& store, const Json& row, pupils::Index& index) {
    // One row with an ambiguous name must not fail the whole inventory, so the error becomes null
    // and the row counts as nobody's.
    try {
        return pupils::resolve(store, member(row, "student"), member(row, "className"), false, &index);
    } catch (const RuleError&) {
        return nullptr;
    }
}

std::vector<std::pair<std::string, std::string>> quietly_wanted(const Json& row) {
    // Coupon text that cannot be read marks nothing here. request_checks calls
    // refund_plans::wanted directly instead, so there the same error reaches the caller.
    try {
        return refund_plans::wanted(text_of(row, "coupons"));
    } catch (const RuleError&) {
        return {};
    }
}

// Processed requests of the pupil that no refund record covers still took their coupons:
// each wanted coupon marks the earliest free matching one.
void mark_legacy_returns(Store& store, const Json& student, const Json& view_rows,
                         const refund_sources::Sources& sources, std::vector<Unit>& units) {
    const std::set<std::string> recorded = recorded_requests(sources);
    std::vector<const Json*> legacy;
    for (const Json& row : view_rows) {
        if (!is_true(row, "processed")) continue;
        // The remote id wins over the request id. Both go through shared_id, as the recorded ids
        // did, so that a prefixed and a bare form of one id compare equal.
        std::string id = text_of(row, "remoteId");
        if (id.empty()) id = text_of(row, "requestId");
        if (!recorded.count(refund_plans::shared_id(id))) legacy.push_back(&row);
    }
    // Leaves before the pupil index is built, which is needed only when there is a legacy row to
    // attribute.
    if (legacy.empty()) return;
    pupils::Index index = pupils::student_index(store);
    // Many rows name the same pupil: each name and class is resolved once.
    std::map<std::pair<std::string, std::string>, bool> mine;
    const auto resolves_here = [&](const Json& row) {
        const Json whose = quietly_resolved(store, row, index);
        return whose.is_object() && text_of(whose, "id") == text_of(student, "id");
    };
    const auto is_mine = [&](const Json& row) {
        // Only string names can serve as a cache key. Rows with other values are resolved one by
        // one, since text_of could fold different values into the same key.
        if (!member(row, "student").is_string() || !member(row, "className").is_string()) return resolves_here(row);
        auto [it, fresh] = mine.try_emplace({text_of(row, "student"), text_of(row, "className")}, false);
        if (fresh) it->second = resolves_here(row);
        return it->second;
    };
    // Sorts pointers so that units keeps its own order for the caller. They stay valid only while
    // the vector is not resized.
    std::vector<Unit*> order;
    for (Unit& unit : units) order.push_back(&unit);
    std::stable_sort(order.begin(), order.end(), [](const Unit* a, const Unit* b) {
        // Equal creation times fall back to the sale id, which keeps the choice the same from one
        // call to the next.
        return std::tie(a->created, a->sale_id) < std::tie(b->created, b->sale_id);
    });
    for (const Json* row : legacy) {
        if (!is_mine(*row)) continue;
        // Marking at once makes later coupons move on: with matching units created on 2026-02-27
        // and 2026-03-01, the first wanted coupon takes the February one and a second takes the
        // March one. A reserved unit can still be taken; a wanted coupon with no match is dropped.
        for (const auto& [date, type] : quietly_wanted(*row))
            for (Unit* unit : order)
                if (!unit->cancelled && !unit->returned && unit->date == date && matches(unit->type, type)) {
                    unit->returned = true;
                    break;
                }
    }
}

Json find_row(const Json& rows, const std::string& request_id) {
    for (const Json& row : rows)
        if (text_of(row, "requestId") == request_id) return row;
    return nullptr;
}

std::pair<std::string, std::string> week_range(const Json& query) {
    const Json& from = member(query, "from");
    const Json& to = member(query, "to");
    try {
        // The empty message is never shown: the handler below replaces it, and also the error for
        // an unreadable date, with one text for the user.
        if (!from.is_string() || !to.is_string()) throw RuleError("");
        const auto first = std::chrono::sys_days{clock::date(from.get<std::string>())};
        const auto last = std::chrono::sys_days{clock::date(to.get<std::string>())};
        // Both ends count, so a difference of 6 is a full week: 2026-03-02 to 2026-03-08 passes,
        // and 2026-03-09 as the end gives 7 and is refused.
        if (first > last || (last - first).count() > 6) throw RuleError("");
    } catch (const RuleError&) {
        throw RuleError("Избери седмица за проверката.");
    }
    return {from.get<std::string>(), to.get<std::string>()};
}

Json group(const std::string& date, const std::string& type) {
    Json g = Json::object();
    g["date"] = date;
    g["type"] = type;
    // The counters must exist as numbers before count runs, because it reads the old value before
    // adding one.
    for (const char* count : {"bought", "returned", "cancelled", "pending", "available"}) g[count] = 0;
    return g;
}

void count(Json& g, const char* name) { g[name] = g[name].get<std::int64_t>() + 1; }

// The best state in the group wins: one available coupon beside three returned ones still reads as
// bought. The last line is reached when only cancelled units are left.
std::string group_status(const Json& g) {
    if (g["available"].get<std::int64_t>() > 0) return kBought;
    if (g["pending"].get<std::int64_t>() > 0) return kHeld;
    if (g["returned"].get<std::int64_t>() > 0) return kReturned;
    return kCancelled;
}

// The flags may overlap, so the order decides: a returned coupon of a cancelled sale reads as
// cancelled. options tests the flags in the same order when it counts.
std::string unit_status(const Unit& unit) {
    if (unit.cancelled) return kCancelled;
    if (unit.returned) return kReturned;
    if (unit.reserved) return kHeld;
    return kBought;
}

Json checked(const std::string& date, const std::string& type, const std::string& status) {
    return Json{{"date", date}, {"type", type}, {"status", status}};
}

}  // namespace

bool matches(const std::string& bought, const std::string& wanted) { return refund_plans::matches(bought, wanted); }

namespace {

std::vector<Unit> units_of(Store& store, const Json& pupil, const Json& view_rows,
                           const refund_sources::Sources& sources) {
    // Holds and returns are gathered once, before the loop, and then looked up for each coupon.
    const sale_view::Context returned = sale_view::units_context(sources);
    std::set<std::string> changed_google, changed_local;
    held_by_changes(store, changed_google, changed_local);
    std::set<Coupon> held = held_by_refunds(sources);
    held.merge(held_by_monthly_cancellations(store));

    std::vector<Unit> units;
    std::set<std::string> seen;
    for (const Json& sale : store.sales(text_of(pupil, "id"))) {
        // Skipped before the duplicate check, so a missing sale neither lists coupons nor clashes
        // with another sale of the same id.
        if (is_true(sale, "missing")) continue;
        const std::string id = sale_view::google_id(sale);
        // Refund holds and request decisions name a sale by this id. Two sales sharing it could
        // not be told apart, so the whole inventory is refused.
        if (!seen.insert(id).second) unverified("повторен ID на покупка.");
        const Json& days = member(sale, "days");
        const std::string week = text_of(sale, "week");
        if (week.empty() || !days.is_array() || days.size() != 5) unverified("липсват потвърдени дати.");
        std::chrono::year_month_day monday;
        try {
            monday = clock::date(week);
        } catch (const RuleError&) {
            unverified("липсват потвърдени дати.");
        }
        // Coupons are listed from the original month plan when it has five days, then compared
        // with the current days. If the plan had a lunch and the day now has none, the lunch is
        // still listed, as cancelled, rather than vanishing.
        const Json& original = member(member(sale, "monthlyOriginal"), "days");
        const Json& listed = original.is_array() && original.size() == 5 ? original : days;
        const bool active = Store::active(sale);
        const bool changing = changed_google.count(id) || changed_local.count(text_of(sale, "id"));
        for (int day = 0; day < 5; ++day) {
            // The index is an offset from the week's date: week 2026-03-02 with day 2 gives
            // 2026-03-04.
            const std::string date = clock::format_date(clock::add_days(monday, day));
            for (const std::string& type : types_of(listed[day])) {
                Unit unit;
                unit.sale_id = id;
                unit.date = date;
                unit.type = type;
                unit.cancelled = !active || !on_day(days[day], type);
                unit.returned = sale_view::returned(returned, sale, day, type);
                // A sale change reserves every coupon of the purchase, while a refund reserves
                // just the one with the same sale, date and type.
                unit.reserved = changing || held.count(Coupon{id, date, type});
                unit.created = text_of(sale, "created");
                units.push_back(std::move(unit));
            }
        }
    }
    // Runs after all sales are expanded, since the earliest matching coupon may belong to a sale
    // read last.
    mark_legacy_returns(store, pupil, view_rows, sources, units);
    return units;
}

}  // namespace

std::vector<Unit> inventory(Store& store, const Json& pupil) {
    const refund_sources::Sources sources = refund_sources::read(store);
    return units_of(store, pupil, refund_requests::request_rows(store, *sources.cache), sources);
}

std::vector<Unit> inventory(Store& store, const Json& pupil, const Json& view_rows) {
    return units_of(store, pupil, view_rows, refund_sources::read(store));
}

Json options(Store& store, const Json& query) {
    // The range is checked before the store is touched, so a bad week fails even for an unknown
    // pupil.
    const auto [from, to] = week_range(query);
    Json out = Json::object();
    out["ok"] = true;
    out["from"] = from;
    out["to"] = to;
    out["checkedAt"] = store.stamp();
    const Json pupil = pupils::resolve(store, member(query, "name"), member(query, "classLetter"), false);
    if (!pupil.is_object()) {
        out["options"] = Json::array();
        out["unknown"] = true;
        out["message"] = std::string(kUnchecked) + " — ученикът не е разпознат еднозначно.";
        return out;
    }
    std::map<std::pair<std::string, std::string>, Json> groups;
    const refund_sources::Sources sources = refund_sources::read(store);
    const Json rows = refund_requests::request_rows(store, *sources.cache);
    for (const Unit& unit : units_of(store, pupil, rows, sources)) {
        // Plain string comparison works because YYYY-MM-DD sorts by date. The filter comes after
        // the full inventory, so legacy returns are spread over all weeks, and an undated purchase
        // refuses the answer for every week.
        if (unit.date < from || unit.date > to) continue;
        auto [it, fresh] = groups.try_emplace({unit.date, unit.type}, Json());
        if (fresh) it->second = group(unit.date, unit.type);
        Json& g = it->second;
        count(g, "bought");
        // Each unit adds to exactly one of these four, so they sum to "bought": one free and one
        // cancelled coupon give bought 2, available 1, cancelled 1.
        count(g, unit.cancelled  ? "cancelled"
                 : unit.returned ? "returned"
                 : unit.reserved ? "pending"
                                 : "available");
    }
    Json list = Json::array();
    // The map is ordered by date and then type, which fixes the order of the options. The status
    // is set before the group is moved out.
    for (auto& [key, g] : groups) {
        g["purchased"] = g["bought"];
        g["selectable"] = g["available"].get<std::int64_t>() > 0;
        g["status"] = group_status(g);
        list.push_back(std::move(g));
    }
    out["options"] = std::move(list);
    out["student"] = Json{{"name", pupil["name"]}, {"classLetter", pupils::cls(pupil)}};
    return out;
}

Json request_checks(Store& store, const Json& request_id) {
    const refund_sources::Sources sources = refund_sources::read(store);
    const Json rows = refund_requests::request_rows(store, *sources.cache);
    const Json row = request_id.is_string() ? find_row(rows, request_id.get<std::string>()) : Json();
    if (!row.is_object()) throw RuleError("Заявлението не е намерено. Обнови списъка.");
    const auto asked = refund_plans::wanted(text_of(row, "coupons"));

    Json out = Json::object();
    out["ok"] = true;
    out["requestId"] = request_id;
    out["checkedAt"] = store.stamp();
    Json checks = Json::array();
    const Json pupil = pupils::resolve(store, member(row, "student"), member(row, "className"), false);
    if (!pupil.is_object()) {
        // The request is still answered, one line per wanted coupon, so the list can show it as
        // unchecked.
        for (const auto& [date, type] : asked) checks.push_back(checked(date, type, kUnchecked));
        out["checks"] = std::move(checks);
        out["unknown"] = true;
        return out;
    }

    std::vector<Unit> units = units_of(store, pupil, rows, sources);
    const Json& bound = member(member(row, "decision"), "saleIds");
    // A decision narrows the choice to its own purchases. This happens after units_of, so legacy
    // returns were already assigned across all of them. An empty list binds nothing.
    if (bound.is_array() && !bound.empty()) {
        std::set<std::string> ids;
        for (const Json& id : bound)
            if (id.is_string()) ids.insert(id.get<std::string>());
        std::erase_if(units, [&](const Unit& unit) { return !ids.count(unit.sale_id); });
    }
    // False sorts before true, so free units come first, then reserved, returned and cancelled
    // ones. Each wanted coupon thereby gets the best match left.
    std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
        return std::tie(a.cancelled, a.returned, a.reserved, a.created, a.sale_id) <
               std::tie(b.cancelled, b.returned, b.reserved, b.created, b.sale_id);
    });
    // Indexed like units, so it is created only after the erasing and sorting above. It stops one
    // bought coupon from answering two wanted ones.
    std::vector<bool> taken(units.size(), false);
    for (const auto& [date, type] : asked) {
        std::string status = kNoPurchase;
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (taken[i] || units[i].date != date || !matches(units[i].type, type)) continue;
            taken[i] = true;
            status = unit_status(units[i]);
            break;
        }
        checks.push_back(checked(date, type, status));
    }
    out["checks"] = std::move(checks);
    return out;
}

}  // namespace mealtix::purchase_options
