/*
 * Turns sale forms into ledger writes: a new sale, an update or a cancellation, plus the undo of
 * the last sale. The two entry points, save and undo_last_sale, do their work inside
 * store.atomic_write. A form passes through the refusals in a fixed order, then becomes the data
 * for sales::save_sale or sales::cancel, with the money difference worked out here as
 * confirmedDelta. Refusals are thrown, while possible duplicates come back as an ordinary result
 * asking for confirmation. Amounts are whole cents; the form's prices are hundredths of that
 * scale.
 */
#include "bridge/sale_rpc.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "bridge/week_views.hpp"
#include "core/errors.hpp"
#include "google/coupon_availability.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/pupils.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/sale_view.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"

namespace mealtix::sale_rpc {

namespace {

using json::member;
using json::text_of;
using json::truthy;

// Thrown when the target of an update or cancellation is not found or its revision differs from
// the one the form expected.
const char* const kChanged = "[SALE_ACTION_REQUIRED] Поръчката е променена или отменена. Обновете продажбите.";

// Fractions are cut toward zero, so 359.9 gives 359. Anything that is not a number, null included,
// counts as 0.
std::int64_t cents_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

// A revision compared as text, so that "3" and 3 name the same revision.
std::string revision_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Null and the empty string therefore compare as the same revision.
    if (v.is_null()) return {};
    return json::storage(v);
}

// Prefers the name as typed on the sale form, which save_in_transaction keeps in displayName.
std::string shown_name(const Json& record) {
    const std::string display = text_of(record, "displayName");
    return display.empty() ? text_of(record, "name") : display;
}

// Price of a menu in cents from the prices setting, the default when it is missing.
std::int64_t price(const Json& prices, const std::string& kind) {
    // A value that is present but not a number also falls back to the default; a menu found in
    // neither place costs 0.
    const Json& value = member(prices, kind.c_str());
    if (value.is_number()) return cents_of(value);
    const Json defaults = default_settings()["prices"];
    return defaults.contains(kind) ? cents_of(defaults[kind]) : 0;
}

// The values double as keys of the prices setting, so a name changed here must change there too or
// the menu is priced at 0.
const std::map<std::string, std::string>& specials() {
    static const std::map<std::string, std::string> codes = {
        {"П", "Пържола"}, {"КФ", "Кюфте"}, {"КБ", "Кебапче"}};
    return codes;
}

// Refuses a form filled in under other prices than the current ones, so the amount shown to staff
// and the amount stored cannot drift apart.
void check_prices(const Json& form, const Json& prices) {
    const Json& given = member(form, "prices");
    const std::pair<const char*, const char*> pairs[] = {
        {"lunchPrice", "Обяд"}, {"snackPrice", "Закуска"}, {"specialPrice", "Пържола"}};
    for (const auto& [key, kind] : pairs) {
        const Json& value = member(given, key);
        // Exact comparison works because dividing 360 by 100.0 rounds to the same double as the
        // decimal 3.6 read from JSON. A missing or non-numeric price is refused as well.
        if (!value.is_number() || value.get<double>() != static_cast<double>(price(prices, kind)) / 100.0)
            throw RuleError("[SALE_ACTION_REQUIRED] Цените са променени. Обновете приложението.");
    }
}

// The stored days of the form: a special code wins, then the week's or the day's ticks.
Json map_days(const Json& form) {
    const Json& days = member(form, "days");
    if (!days.is_array() || days.size() != 5) throw RuleError("[SALE_ACTION_REQUIRED] Невалидни дни");
    const bool week_lunch = truthy(member(form, "weekLunch"));
    const bool week_snack = truthy(member(form, "weekSnack"));
    Json mapped = Json::array();
    for (const Json& day : days) {
        const Json& special = member(day, "special");
        // Null, an empty string or a known code is accepted. Checking this and the two booleans
        // first keeps the at() and get<bool>() calls below from throwing their own errors.
        const bool valid_special =
            special.is_null() || (special.is_string() && (special.get<std::string>().empty() ||
                                                          specials().count(special.get<std::string>())));
        if (!day.is_object() || !valid_special || !member(day, "lunch").is_boolean() ||
            !member(day, "snack").is_boolean())
            throw RuleError("[SALE_ACTION_REQUIRED] Невалидно меню");
        const std::string code = special.is_string() ? special.get<std::string>() : std::string();
        Json entry = Json::object();
        // A special replaces the lunch but leaves the snack alone: "КФ" with weekLunch and
        // weekSnack ticked gives "Кюфте" with a snack.
        if (!code.empty())
            entry["lunch"] = specials().at(code);
        else if (week_lunch || member(day, "lunch").get<bool>())
            entry["lunch"] = "Обяд";
        else
            entry["lunch"] = "";
        entry["snack"] = week_snack || member(day, "snack").get<bool>();
        mapped.push_back(std::move(entry));
    }
    return mapped;
}

// Expects days as built by map_days. With lunches at 360 and Кюфте at 450, two lunches and one
// Кюфте make 1170.
std::int64_t total_of(const Json& days, const Json& prices) {
    std::int64_t total = 0;
    for (const Json& day : days) {
        const std::string lunch = day["lunch"].get<std::string>();
        if (!lunch.empty()) total += price(prices, lunch);
        if (day["snack"].get<bool>()) total += price(prices, sales::kSnack);
    }
    return total;
}

// Hands back the whole stored total: a sale of 720 is cancelled with a confirmedDelta of -720.
Json cancel_sale(Store& store, const Json& form, const Json& before) {
    const std::string id = text_of(before, "id");
    Json data = Json::object();
    data["id"] = id;
    data["revision"] = member(before, "revision");
    data["confirmedDelta"] = -cents_of(member(before, "total"));
    data["originalWorkflow"] = true;
    sales::cancel(store, data);
    // Read again because the reply must carry the revision as it stands after the cancellation;
    // name and total still come from the record before it.
    const Json after = sales::find(store, id);

    Json out = Json::object();
    out["ok"] = true;
    out["saleId"] = member(form, "saleId");
    out["targetSaleId"] = id;
    out["name"] = shown_name(before);
    out["total"] = pupils::euro(cents_of(member(before, "total")));
    out["employee"] = text_of(store.config(), "employee");
    out["revision"] = revision_text(member(after, "revision"));
    return out;
}

// Runs inside the transaction opened by save. The order matters: the target and its revision are
// settled first, then week, prices, pupil and days, and the sale is written after the duplicate
// question is answered.
Json save_in_transaction(rpc::Context& bridge, const Json& form) {
    Store& store = bridge.store;
    reserve::assert_monthly_live(store, form);

    const Json& operation = member(form, "operation");
    const bool changing = !operation.is_null();
    if (changing && !(operation == "update" || operation == "cancel"))
        throw RuleError("[SALE_ACTION_REQUIRED] Невалидна операция");

    Json before;
    if (changing) {
        const Json& target = member(form, "targetSaleId");
        // A target that is not text leaves before null, which ends in the kChanged refusal below.
        if (target.is_string()) before = sales::find(store, target.get<std::string>());
        // Tested ahead of the revision so that a read-only copy gets its own message instead of
        // being reported as changed.
        if (before.is_object() && truthy(member(before, "readOnly")))
            throw RuleError("Google копието е само за преглед и връщане.");
        if (!before.is_object() ||
            revision_text(member(before, "revision")) != revision_text(member(form, "expectedRevision")))
            throw RuleError(kChanged);
        // Leaves before the week and price checks, so a sale can still be cancelled after either
        // setting has changed.
        if (operation == "cancel") return cancel_sale(store, form, before);
    }

    const Json config = store.config();
    // The contains test must come before the lookup, since operator[] on a const object requires
    // the key to exist.
    if (!form.is_object() || !form.contains("weekStart") || form["weekStart"] != member(config, "week"))
        throw RuleError("[SALE_ACTION_REQUIRED] Седмицата е променена. Прегледайте датите.");
    const Json prices = member(config, "prices");
    check_prices(form, prices);

    const Json pupil = pupils::resolve(store, member(form, "name"), member(form, "classLetter"), true);
    const Json& grade = member(pupil, "grade");
    if (!(grade == 1 || grade == 2)) throw RuleError("[SALE_ACTION_REQUIRED] Невалиден клас за продажба");
    const std::string student = text_of(pupil, "id");

    const Json days = map_days(form);

    const Json check = coupon_availability::duplicate_check(bridge, student, days, changing ? text_of(before, "id") : "");
    const Json& matches = check["matches"];
    const bool duplicates = !matches.empty();
    // An approval counts only if it equals the signature computed just now. Otherwise no sale is
    // saved, and the matches are returned with the signature that the next form must carry as
    // duplicateConfirmation.
    if (duplicates && member(form, "duplicateConfirmation") != check["signature"]) {
        Json out = Json::object();
        out["requiresConfirmation"] = true;
        out["saleId"] = member(form, "saleId");
        out["matches"] = matches;
        out["signature"] = check["signature"];
        return out;
    }

    Json data = Json::object();
    data["student"] = student;
    data["days"] = days;
    data["useCurrentPrices"] = true;
    if (changing) {
        data["id"] = before["id"];
        data["revision"] = member(before, "revision");
        // All days are priced anew, unchanged ones too. A sale of two lunches at 360 (720) updated
        // to three after the price became 400 gives 1200 - 720 = 480.
        data["confirmedDelta"] = total_of(days, prices) - cents_of(member(before, "total"));
    } else {
        data["newId"] = member(form, "saleId");
    }
    Json record = sales::save_sale(store, data);

    const std::string id = text_of(record, "id");
    record["displayName"] = form["name"];
    if (duplicates) {
        // One sale can match more than once; the set keeps its id a single time, in sorted order.
        std::set<std::string> ids;
        for (const Json& match : matches) ids.insert(match["saleId"].get<std::string>());
        record["duplicateApprovedSaleIds"] = Json(std::vector<std::string>(ids.begin(), ids.end()));
    }
    // The approval entry and the row with displayName and the approved ids are written together,
    // after save_sale has produced the record they refer to.
    store.atomic_write([&] {
        if (duplicates) store.log("duplicate-approved", id, nullptr, matches);
        sales::update_row(store, record);
    });
    // Updates skip this step; it runs after update_row so that the record passed on already has
    // the added members.
    if (!changing) reserve::queue_new(store, record);

    Json out = Json::object();
    out["originTill"] = sale_view::project(store, record);
    out["ok"] = true;
    out["duplicateWarning"] = duplicates;
    out["saleId"] = member(form, "saleId");
    out["targetSaleId"] = id;
    out["name"] = form["name"];
    out["total"] = pupils::euro(cents_of(member(record, "total")));
    out["employee"] = member(record, "employee");
    out["revision"] = revision_text(member(record, "revision"));
    out["row"] = sale_view::row_number(store, id) + 1;
    return out;
}

}  // namespace

Json save(rpc::Context& bridge, const Json& form) {
    if (!form.is_object()) throw InputError("Невалидна форма за продажба.");
    // Joins the mutation's transaction; alone it owns one, so a refusal undoes a new pupil too.
    return bridge.store.atomic_write([&] { return save_in_transaction(bridge, form); });
}

// Cancels the last sale in the current week's view that is not read-only, and fails with a message
// when there is none.
Json undo_last_sale(rpc::Context& bridge) {
    Store& store = bridge.store;
    return store.atomic_write([&]() -> Json {
        Json last;
        // The loop runs to the end, so the last match wins. An entry without readOnly counts as
        // one that can be undone.
        for (const Json& shown : week_views::current(bridge))
            if (shown.value("readOnly", Json(false)) != true) last = shown;
        if (last.is_null()) throw RuleError("Няма продажба за отмяна");

        // The ledger record, not the view entry, supplies the revision and total that the
        // cancellation is confirmed against.
        const Json record = sales::find(store, last["saleId"].get<std::string>());
        if (!record.is_object()) throw RuleError("Няма продажба за отмяна");
        Json data = Json::object();
        data["id"] = record["id"];
        data["revision"] = member(record, "revision");
        data["confirmedDelta"] = -cents_of(member(record, "total"));
        data["originalWorkflow"] = true;
        sales::cancel(store, data);

        Json out = Json::object();
        out["ok"] = true;
        // These fields were taken before the cancellation, so the reply describes the sale as it
        // was shown to staff.
        for (const auto& [key, value] : last.items()) out[key] = value;
        return out;
    });
}

}  // namespace mealtix::sale_rpc
