/*
 * Moves the active records week to a requested Monday and answers a repeated request from its
 * stored receipt. select does all its work inside one atomic_write: it tests the week against the
 * minimum from clock_status, then the identifiers, then looks for a receipt, and only after that
 * compares the current state. The minimum is the later of this computer's Monday and the Monday of
 * the date that trusted_clock holds.
 */
#include "bridge/records_week.hpp"

#include <optional>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "ledger/rpc_operations.hpp"
#include "ledger/store.hpp"
#include "ledger/trusted_clock.hpp"

namespace mealtix::records_week {

namespace {

constexpr const char* kMethod = "selectRecordsWeek";

// This module also runs without a Bridge (tests, the snapshot path), so it makes sure
// the receipt table it writes exists, with the Bridge's columns.
void ensure_operations_table(Store& store) {
    if (!store.has_table("rpc_operations")) rpc_operations::create_table(store);
}

// A week setting that is absent or not text reads as an empty string, so it matches only an empty
// expectedWeek in select.
std::string active_week(Store& store) {
    const Json week = store.config().value("week", Json(""));
    return week.is_string() ? week.get<std::string>() : "";
}

void write_week(Store& store, const std::string& week) {
    store.db.run("INSERT INTO settings(key, value) VALUES ('week', ?) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 json::storage(Json(week)));
}

}  // namespace

std::string current_monday(Store& store) {
    return clock::format_date(clock::monday_of(clock::sofia_today(store.now)));
}

Json clock_status(Store& store) {
    std::string minimum = current_monday(store);
    std::string google_date;
    if (const auto stored = trusted_clock::confirmed(store)) {
        google_date = stored->sofia_date;
        try {
            const std::string trusted = clock::format_date(clock::monday_of(clock::date(google_date)));
            // ISO dates sort as text in calendar order, so a string comparison is enough. With
            // 2026-03-02 from the computer and a confirmed 2026-03-11, whose Monday is 2026-03-09,
            // the minimum becomes 2026-03-09.
            if (trusted > minimum) minimum = trusted;
        } catch (const RuleError&) {
            // An unreadable stored date cannot raise the minimum.
        }
    }
    Json out = Json::object();
    out["recordsWeekMinimum"] = minimum;
    out["recordsWeekGoogleDate"] = google_date;
    return out;
}

Json select(Store& store, const Json& data) {
    return store.atomic_write([&]() -> Json {
        const Json week_value = data.is_object() ? data.value("week", Json()) : Json();
        if (!week_value.is_string()) throw RuleError("Избери понеделник.");
        const std::string week = monday(week_value.get<std::string>());

        if (week < clock_status(store)["recordsWeekMinimum"].get<std::string>())
            throw RuleError(
                "Миналите седмици са само за защитен преглед. Провери датата на устройството или избери "
                "текуща/бъдеща седмица.");

        const Json expected = data.value("expectedWeek", Json());
        const Json operation = data.value("operationId", Json());
        if (!expected.is_string() || !operation.is_string() || !valid_operation_id(operation.get<std::string>()))
            throw RuleError("Липсва потвърден период или номер на операцията.");
        const std::string id = operation.get<std::string>();

        Json body = Json::object();
        body["expectedWeek"] = expected;
        body["week"] = week;
        // Sorted keys and ASCII escapes give equal requests equal text, which lets the receipt
        // check below compare plain strings.
        const std::string payload = json::sorted_ascii(body);

        ensure_operations_table(store);
        {
            // This must come before the expectedWeek check: the first run already moved the week,
            // so an honest retry still carries the old expectedWeek and would be refused there.
            if (const auto stored = rpc_operations::find(store, id)) {
                if (stored->method != kMethod || stored->payload != payload)
                    throw RuleError("Повторен номер с различни данни.");
                return json::parse(stored->result);
            }
        }

        const std::string previous = active_week(store);
        if (previous != expected.get<std::string>())
            throw RuleError("Седмицата е променена. Обнови менюто и потвърди отново.");
        if (store.is_closed(week)) throw RuleError("Приключена седмица: използвай защитения преглед.");

        // Choosing the week that is already active writes no setting and no event, yet still
        // leaves a receipt.
        if (week != previous) {
            write_week(store, week);
            store.log("records-week-selected", week, Json(previous), Json(week));
        }

        Json result = Json::object();
        result["ok"] = true;
        result["weekStart"] = week;
        result["previousWeek"] = previous;
        result["localOnly"] = true;
        rpc_operations::record(store, id, kMethod, payload, result);
        return result;
    });
}

}  // namespace mealtix::records_week
