/*
 * Finds the coupons a pupil already holds, to tell which parts of a wanted week would be bought
 * twice and which coupons in a date range can still be used. Both functions walk the pupil's sales
 * in the store, pass over those that are not active, and ask sale_view, with one context taken
 * before the loop, whether a coupon was returned. The duplicate check goes by position, setting
 * day i of the wanted week against day i of each sale. The date range starts from a sale's dated
 * items and turns each date back into a weekday index.
 */
#include "google/coupon_availability.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/pupils.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::coupon_availability {

namespace {

using json::text_of;

using namespace std::chrono;

// Gives the revision as text whatever its stored type, so the number 3 and the text "3" sign
// alike; an absent or null one is empty.
std::string revision_text(const Json& sale) {
    if (!sale.is_object() || !sale.contains("revision")) return {};
    const Json& v = sale["revision"];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return json::storage(v);
}

// Turns both a value that is not text and the RuleError of a malformed date into an empty result,
// so each caller picks its own answer: duplicate_check finds no matches, availability refuses the
// period.
std::optional<year_month_day> read_date(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    try {
        return clock::date(v.get<std::string>());
    } catch (const RuleError&) {
        return std::nullopt;
    }
}

// Returns a reference, so the fallback for a missing day must outlive the call; hence the static
// null.
const Json& day_at(const Json& sale, std::size_t i) {
    static const Json none;
    if (!sale.is_object() || !sale.contains("days") || !sale["days"].is_array() || i >= sale["days"].size()) return none;
    return sale["days"][i];
}

std::string lunch_of(const Json& day) { return text_of(day, "lunch"); }

// Only the boolean true is a snack; a number or the text "true" is not.
bool snack_of(const Json& day) {
    return day.is_object() && day.contains("snack") && day["snack"].is_boolean() && day["snack"].get<bool>();
}

}  // namespace

// The week comes from the store's settings, not from the caller. If it is not a readable date the
// matches stay empty, but the signature is still made, over the empty list.
Json duplicate_check(rpc::Context& bridge, const std::string& student, const Json& days, const std::string& exclude_id) {
    Store& store = bridge.store;
    const std::string week = text_of(store.config(), "week");
    Json matches = Json::array();
    const auto start = read_date(Json(week));
    if (start) {
        const sale_view::Context context = sale_view::units_context(store);
        for (const Json& sale : store.sales(student, week)) {
            if (!Store::active(sale)) continue;
            // The sale being changed may be known by either id. Without the test for an empty
            // exclude_id, a sale whose remoteId reads as empty would be skipped when nothing is to
            // be excluded.
            if (!exclude_id.empty() && (text_of(sale, "id") == exclude_id || text_of(sale, "remoteId") == exclude_id))
                continue;
            const std::string held_id = sale_view::google_id(sale);
            for (int i = 0; i < 5; ++i) {
                // One branch makes a temporary, so the whole expression is a copy that lives as
                // long as this reference. A short or non-array days leaves the absent days
                // unwanted.
                const Json& wanted = days.is_array() && static_cast<std::size_t>(i) < days.size() ? days[i] : Json();
                const Json& held = day_at(sale, static_cast<std::size_t>(i));
                const std::string date = clock::format_date(clock::add_days(*start, i));
                const auto add = [&](const char* type) {
                    Json match = Json::object();
                    match["saleId"] = held_id;
                    match["revision"] = revision_text(sale);
                    match["date"] = date;
                    match["type"] = type;
                    matches.push_back(std::move(match));
                };
                const std::string held_lunch = lunch_of(held);
                // Only the presence of a lunch counts, not its name: "Пържола" wanted against
                // "Кебапче" held is still a duplicate, reported as "Обяд". The return is looked up
                // under the held name, the one that was sold.
                if (!lunch_of(wanted).empty() && !held_lunch.empty() &&
                    !sale_view::returned(context, sale, i, held_lunch))
                    add("Обяд");
                if (snack_of(wanted) && snack_of(held) && !sale_view::returned(context, sale, i, sales::kSnack))
                    add("Закуска");
            }
        }
    }
    std::vector<Json> ordered(matches.begin(), matches.end());
    // Sale id, then date, then type, so the order in which the store lists sales cannot change the
    // signature. Dates written year first sort correctly as text.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Json& a, const Json& b) {
        return std::make_tuple(a["saleId"].get<std::string>(), a["date"].get<std::string>(), a["type"].get<std::string>()) <
               std::make_tuple(b["saleId"].get<std::string>(), b["date"].get<std::string>(), b["type"].get<std::string>());
    });
    Json sorted = Json::array();
    for (Json& match : ordered) sorted.push_back(std::move(match));

    Json out = Json::object();
    // Must be hashed before sorted is moved into out. The revision is part of the text, so a sale
    // with a new revision gives a new signature even when the same coupons match.
    const std::string signature = crypto::sha256_hex(json::sorted(sorted));
    out["matches"] = std::move(sorted);
    out["signature"] = signature;
    return out;
}

Json availability(rpc::Context& bridge, const Json& data) {
    Store& store = bridge.store;
    const Json none;
    const Json& query = data.is_object() ? data : none;
    Json out = Json::object();
    out["ok"] = true;
    out["purchases"] = Json::array();

    const Json pupil = pupils::resolve(store, query.value("name", Json()), query.value("classLetter", Json()), false);
    // Answered before the dates are read, so an unknown pupil gets an empty list even with a bad
    // period.
    if (pupil.is_null()) return out;

    const auto from = read_date(query.value("from", Json()));
    const auto to = read_date(query.value("to", Json()));
    // Missing dates are tested first because the later tests dereference them. Both ends belong to
    // the period.
    if (!from || !to || sys_days{*from} > sys_days{*to} || (sys_days{*to} - sys_days{*from}).count() > 62)
        throw RuleError("Невалиден период");
    // Written back as text so that items can be compared with the bounds as strings, without
    // parsing each date first.
    const std::string first = clock::format_date(*from);
    const std::string last = clock::format_date(*to);

    const sale_view::Context context = sale_view::units_context(store);
    Json purchases = Json::array();
    for (const Json& sale : store.sales(pupil["id"].get<std::string>())) {
        if (!Store::active(sale)) continue;
        for (const auto& [date, type] : sales::items(sale)) {
            if (date < first || date > last) continue;
            const auto day = read_date(Json(date));
            if (!day) continue;
            // The index counts from 0 while ISO weekdays count from Monday as 1: 2026-12-16 is a
            // Wednesday, so 3 - 1 = 2.
            const int index = static_cast<int>(weekday{sys_days{*day}}.iso_encoding()) - 1;
            if (sale_view::returned(context, sale, index, type)) continue;
            Json entry = Json::object();
            // The local id, where duplicate_check reports google_id.
            entry["saleId"] = text_of(sale, "id");
            entry["date"] = date;
            entry["type"] = type;
            entry["status"] = "OK";
            entry["returned"] = false;
            purchases.push_back(std::move(entry));
        }
    }
    out["purchases"] = std::move(purchases);
    return out;
}

}  // namespace mealtix::coupon_availability
